// What the agent panel shows for a status, and how it polls.
import type { AgentStatus, AgentStep } from './localDocuments';
import { PanelText } from './texts';

export const PANEL_BUSY_MS = 1_000;
export const PANEL_SETTLED_MS = 5_000;
export const PANEL_FAILURES_BEFORE_NONE = 4;

/** No status read yet (null), the last status read, or "none" once the application stopped answering. */
export type PanelStatus = AgentStatus | 'none' | null;

export interface PanelPoll {
  status: PanelStatus;
  failuresInARow: number;
}

export const initialPanelPoll: PanelPoll = { status: null, failuresInARow: 0 };

/** A failed read keeps the last status until four reads in a row have failed. */
export function afterPanelFetch(poll: PanelPoll, read: AgentStatus | null): PanelPoll {
  if (read) return { status: read, failuresInARow: 0 };
  const failuresInARow = poll.failuresInARow + 1;
  return {
    status: failuresInARow >= PANEL_FAILURES_BEFORE_NONE ? 'none' : poll.status,
    failuresInARow,
  };
}

const SETTLED_STEPS: readonly AgentStep[] = ['idle', 'running', 'failed'];

export function nextPanelDelay(status: PanelStatus): number {
  if (status === null) return PANEL_BUSY_MS;
  if (status === 'none') return PANEL_SETTLED_MS;
  return SETTLED_STEPS.includes(status.step) ? PANEL_SETTLED_MS : PANEL_BUSY_MS;
}

export interface CatalogueEntry {
  id: string;
  account: string;
  product: string;
  plans: string;
  /** The name on the connect button. */
  buttonName: string;
}

export const AGENT_CATALOGUE: readonly CatalogueEntry[] = [
  { id: 'codex', account: 'ChatGPT', product: 'Codex', plans: 'Plus, Pro, Business', buttonName: 'ChatGPT' },
  { id: 'claude', account: 'Claude', product: 'Claude Code', plans: 'Pro, Max', buttonName: 'Claude' },
  { id: 'gemini', account: 'Google', product: 'Gemini CLI', plans: 'free, AI Pro, Ultra', buttonName: 'Gemini' },
];

const DEFAULT_AGENTS = ['codex', 'claude'];

/** The catalogue entries the application offers, in catalogue order. */
export function offeredAgents(status: AgentStatus): CatalogueEntry[] {
  const listed = Array.isArray(status.agents) ? status.agents : DEFAULT_AGENTS;
  return AGENT_CATALOGUE.filter((entry) => listed.includes(entry.id));
}

export function catalogueEntry(id: string | null): CatalogueEntry | null {
  return AGENT_CATALOGUE.find((entry) => entry.id === id) ?? null;
}

export type ChecklistState = 'done' | 'current' | 'pending';

export interface ChecklistItem {
  label: string;
  state: ChecklistState;
}

const CHECKLIST_POSITION: Partial<Record<AgentStep, number>> = {
  preparing: 0,
  installing: 1,
  signing_in: 2,
  pairing: 3,
  connecting: 3,
};

/** The setup checklist for a step that is under way; empty for settled steps. */
export function checklist(step: AgentStep, entry: CatalogueEntry | null): ChecklistItem[] {
  const position = CHECKLIST_POSITION[step];
  if (position === undefined) return [];
  const labels = [
    PanelText.gettingReady,
    PanelText.installing(entry?.product ?? 'your agent'),
    PanelText.signingIn(entry?.account ?? 'your account'),
    PanelText.connecting,
  ];
  return labels.map((label, index) => ({
    label,
    state: index < position ? 'done' : index === position ? 'current' : 'pending',
  }));
}
