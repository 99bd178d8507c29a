// Hand-written stand-ins for the page contract's types and calls, covering
// what the page uses so far. The contract's generated client replaces this
// file; keep names and shapes as the back end's JSON keys.
import type {
  ApplyParams,
  FenrowMCP,
  FenrowMCPApply,
  FenrowTemplate,
  InstructionsSend,
  InstructionsSendPlan,
  OfferStarted,
  SessionDiff,
  TemplateApplied,
  TemplateCategoryView,
  TemplateOffer,
  TemplateSummary,
  TaskInput,
  TaskView,
  WorktreeView,
} from '../generated/api';

export type { FenrowMCP, FenrowMCPApply, InstructionsSend, InstructionsSendPlan, WorktreeView };

export interface FenrowView {
  id: string;
  name: string;
  color: string;
  position: number;
  isDefault: boolean;
  [key: string]: unknown;
}

export interface SessionView {
  id: string;
  title?: string;
  status?: string;
  [key: string]: unknown;
}

export interface TerminalView {
  id: string;
  [key: string]: unknown;
}

export interface AgentHealth {
  agent: string;
  [key: string]: unknown;
}

export interface ProjectView {
  id: string;
  name?: string;
  [key: string]: unknown;
}

export interface Settings {
  theme?: string;
  darkTheme?: string;
  uiScale?: number;
  language?: string;
  homeScreen?: string;
  flags?: Record<string, boolean> | null;
  keymapOverrides?: Record<string, string[] | null> | null;
  sidebarCollapsed?: boolean;
  [key: string]: unknown;
}

export interface Layout {
  version: number;
  dock: unknown;
  overflow: boolean;
  minimized: string[] | null;
  windowOverflow: Record<string, boolean> | null;
}

// scope -> key -> value text
export type UIStateMap = Record<string, Record<string, string>>;

export interface ClientLog {
  level: string;
  area: string;
  message: string;
}

// A stored image attachment (SaveAttachment).
export interface Attachment {
  path: string;
  name: string;
  mime: string;
  bytes: number;
}

// Payload of "app:paint-check".
export interface PaintCheck {
  token: string;
  recomposite: boolean;
}

// The calls the page makes so far, by their lower-camel client names.
export interface ApiMethods {
  listFenrows(): Promise<FenrowView[]>;
  listSessions(): Promise<SessionView[]>;
  listLiveSessions(): Promise<SessionView[]>;
  listTerminals(): Promise<TerminalView[]>;
  listAgentHealth(): Promise<AgentHealth[]>;
  listProjects(filter: string): Promise<ProjectView[]>;
  getSettings(): Promise<Settings>;
  listUIState(): Promise<UIStateMap>;
  setUIState(scope: string, key: string, value: string): Promise<void>;
  getLayout(fenrowId: string): Promise<Layout>;
  saveLayout(fenrowId: string, layout: Layout): Promise<void>;
  logClient(line: ClientLog): Promise<void>;
  reportPainted(token: string): Promise<void>;
  reportPaintProblem(kind: string): Promise<void>;
  setWindowFocused(focused: boolean): Promise<void>;
  reportUILanguage(language: string): Promise<void>;
  markSeen(sessionId: string): Promise<void>;
  openTerminal(request: OpenTerminalRequest): Promise<TerminalView>;
  writeTerminal(id: string, dataB64: string): Promise<void>;
  resizeTerminal(id: string, cols: number, rows: number): Promise<void>;
  getScrollback(id: string): Promise<string>;
  getScrollbackAt(id: string): Promise<unknown>;
  setWatchedTerminals(ids: string[]): Promise<void>;
  closeTile(id: string): Promise<void>;
  confirmQuit(): Promise<void>;
  deepLinkReady(): Promise<void>;
  addProject(path: string): Promise<ProjectView>;
  listModels(agent: string, refresh: boolean): Promise<ModelList>;
  startSession(request: StartSessionRequest): Promise<SessionView>;
  sendPrompt(sessionId: string, text: string): Promise<void>;
  // A pasted or dropped image for a session: {path, name, mime, bytes}.
  saveAttachment(ownerId: string, name: string, mimeType: string, dataB64: string): Promise<Attachment>;
  clipboardFiles(): Promise<string[] | null>;
  answerPending(sessionId: string, answer: PendingAnswer): Promise<void>;
  sendSessionKey(sessionId: string, action: string): Promise<void>;
  sleepSessionNow(sessionId: string): Promise<void>;
  reopenTerminal(id: string): Promise<unknown>;
  wakeSession(sessionId: string, prompt: string): Promise<void>;
  setSessionKeepAwake(sessionId: string, on: boolean): Promise<void>;
  updateSettings(settings: Settings): Promise<Settings>;
  listWorktrees(repo: string): Promise<WorktreeView[] | null>;
  pruneWorktrees(repo: string): Promise<number>;
  removeWorktree(path: string, force: boolean): Promise<void>;
  // The task board (TasksView).
  listTasks(): Promise<TaskView[] | null>;
  saveTask(input: TaskInput): Promise<TaskView>;
  deleteTask(taskId: string): Promise<void>;
  addTaskAttachment(taskId: string, name: string, mimeType: string, dataB64: string): Promise<TaskView>;
  moveTask(taskId: string, fenrowId: string, index: number): Promise<TaskView>;
  // The saved database connections ({connections, keychain}; DatabasesView).
  listDbConnections(): Promise<unknown>;
  // Opens a saved connection's live link ahead of need ("db:link" follows).
  connectDb(connectionId: string): Promise<void>;
  approveDbStartupSQL(connectionId: string): Promise<unknown>;
  deleteDbConnection(connectionId: string, keepConsoles: boolean): Promise<void>;
  removeProjects(projectIds: string[]): Promise<RemoveProjectsResult>;
  installHooks(agent: string): Promise<void>;
  // The usage report of a window (the record is in app/UsageDialog.tsx).
  getUsageReport(window: string): Promise<unknown>;
  // Reads the login shell's environment again: {health, shellRead}.
  refreshAgentEnv(): Promise<{ health: AgentHealth[]; shellRead: boolean }>;
  getFenrowMCP(fenrowId: string): Promise<FenrowMCP>;
  setFenrowMCP(fenrowId: string, agent: string, deny: string[]): Promise<FenrowMCPApply>;
  getFenrowInstructions(fenrowId: string): Promise<string>;
  setFenrowInstructions(fenrowId: string, text: string): Promise<void>;
  planFenrowInstructionsSend(fenrowId: string, sessionIds: string[]): Promise<InstructionsSendPlan>;
  sendFenrowInstructions(fenrowId: string, sessionIds: string[], mode: string): Promise<InstructionsSend[] | null>;
  // A session's changes and its diff comments (records in views/diffComments.ts).
  latestSessionDiff(sessionId: string, lean: boolean): Promise<SessionDiff>;
  refreshSessionDiff(sessionId: string): Promise<void>;
  listDiffComments(sessionId: string): Promise<unknown>;
  saveDiffComment(input: unknown): Promise<unknown>;
  deleteDiffComment(commentId: string): Promise<void>;
  resolveDiffComment(commentId: string, resolved: boolean): Promise<unknown>;
  setDiffCommentState(commentId: string, state: string): Promise<unknown>;
  // Tracker connections (the records are in views/ConnectorsSettings.tsx).
  listConnections(): Promise<unknown>;
  testConnection(input: unknown): Promise<unknown>;
  saveConnection(input: unknown): Promise<unknown>;
  checkConnection(connectionId: string): Promise<unknown>;
  disconnectConnection(connectionId: string): Promise<void>;
  startConnectorSignIn(provider: string, address: string): Promise<unknown>;
  cancelConnectorSignIn(signInId: string): Promise<void>;
  listTemplateSummaries(): Promise<TemplateSummary[] | null>;
  listTemplateCategories(): Promise<TemplateCategoryView[] | null>;
  getTemplate(templateId: string): Promise<FenrowTemplate>;
  applyTemplate(templateId: string, params: ApplyParams): Promise<TemplateApplied>;
  startOffer(fenrowId: string, offer: TemplateOffer): Promise<OfferStarted>;
  uninstallHooks(agent: string): Promise<void>;
  hooksInstallAll(): Promise<void>;
}


// The answer of RemoveProjects: the ids removed and those that stayed, with
// why ("running" or "not_found").
export interface RemoveProjectsResult {
  removed: string[];
  skipped: { projectId: string; reason: string }[];
}

export interface ModelList {
  agent: string;
  models: { id: string; label: string; isDefault?: boolean; [key: string]: unknown }[] | null;
  [key: string]: unknown;
}

export interface StartSessionRequest {
  agent: string;
  projectId: string;
  fenrowId: string;
  model: string | null;
  controls: { effort: string | null; permissionMode: string | null; ultracode: boolean | null };
  isolation: string | null;
  account: string | null;
}

// The answer to a session's waiting request: the chosen key of one of its
// choices, for the request it was shown with.
export interface PendingAnswer {
  pendingId: string;
  choice: string;
  feedback?: string;
}

export interface OpenTerminalRequest {
  projectId: string;
  fenrowId: string;
  cols: number;
  rows: number;
}

// Positions of id arguments for the call log, where they are not the first.
export const ID_POSITIONS: Readonly<Record<string, readonly number[]>> = {};
