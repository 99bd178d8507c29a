// The design system's components; every view is built from these.
export { Button, IconButton } from './Button';
export { ConfirmDialog, Dialog } from './Dialog';
export { Select, type SelectItem } from './Select';
export { TextField, TextArea } from './Field';
export { Tabs, type TabDef } from './Tabs';
export { Menu, type MenuItem } from './Menu';
export { Popover } from './Popover';
export { ScrollArea } from './ScrollArea';
export { Tooltip, TooltipProvider } from './Tooltip';
export { Badge, type Tone } from './Badge';
export { EmptyState } from './EmptyState';
export { Kbd, bindingText } from './Kbd';
export { RadioCards, type Choice } from './RadioCards';
export { Switch } from './Switch';
export { Page, Section } from './Page';
