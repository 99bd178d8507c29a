import type { AgentHealth, FenrowView, ProjectView, SessionView, Settings, TerminalView, WorktreeView } from '../../core/apiTypes';

// One demo result set, served under /db/results/<id>.
export interface DemoResult {
  columns: string[];
  rows: unknown[][];
}

export interface Seed {
  fenrows: FenrowView[];
  sessions: SessionView[];
  terminals: TerminalView[];
  health: AgentHealth[];
  projects: ProjectView[];
  settings: Settings;
  results: Record<string, DemoResult>;
  // The worktrees of a repository, by its folder.
  worktrees?: Record<string, WorktreeView[]>;
}
