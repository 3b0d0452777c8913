// When to look for permission requests, and how each reads.
import { PermissionText } from './texts';

export interface BridgeDevice {
  id: string;
  name: string;
  online: boolean;
  activeJobs: number;
  agent?: string | null;
  lastSeenAt?: string | null;
}

export interface PermissionRequest {
  requestId: string;
  kind: string;
  agentName?: string | null;
  deviceName?: string | null;
  title?: string | null;
  detail?: string | null;
}

export const DEVICES_BUSY_MS = 5_000;
export const DEVICES_QUIET_MS = 30_000;
export const PERMISSIONS_POLL_MS = 2_000;
export const MAX_PERMISSION_CARDS = 3;

const busy = (device: BridgeDevice) => Number(device.activeJobs) > 0;

export function devicesRefreshMs(devices: readonly BridgeDevice[] | undefined): number {
  return devices?.some(busy) ? DEVICES_BUSY_MS : DEVICES_QUIET_MS;
}

/** Requests can only be waiting while an online device is doing work. */
export function shouldPollPermissions(devices: readonly BridgeDevice[] | undefined): boolean {
  return devices?.some((device) => device.online === true && busy(device)) ?? false;
}

const KIND_LABELS: Readonly<Record<string, string>> = {
  execute: 'run a command on your computer',
  fetch: 'access the web',
  edit: 'change a file outside its project copy',
  delete: 'delete a file outside its project copy',
  move: 'move a file outside its project copy',
  read: 'read a file outside its project copy',
};

export function kindLabel(kind: string): string {
  return Object.hasOwn(KIND_LABELS, kind) ? KIND_LABELS[kind] : 'use a tool';
}

export interface AuthCard {
  type: 'auth';
  heading: string;
  text: string;
  signInLabel: string;
  /** The sign-in page, only when it is an https address. */
  signInUrl: string | null;
}

export interface ToolCard {
  type: 'tool';
  heading: string;
  line: string;
  detail: string;
  alwaysTooltip: string;
}

const text = (value: string | null | undefined) => (typeof value === 'string' ? value : '');

export function describeRequest(request: PermissionRequest): AuthCard | ToolCard {
  const agent = text(request.agentName) || PermissionText.defaultAgent;
  const device = text(request.deviceName) || 'your computer';
  if (request.kind === 'auth') {
    const service = text(request.title).replace(/^Connect /, '') || PermissionText.defaultService;
    const detail = text(request.detail);
    return {
      type: 'auth',
      heading: PermissionText.authHeading(service),
      text: PermissionText.authText(agent, service, device),
      signInLabel: PermissionText.signIn(service),
      signInUrl: detail.startsWith('https://') ? detail : null,
    };
  }
  const label = kindLabel(request.kind);
  return {
    type: 'tool',
    heading: PermissionText.heading(agent, label),
    line: PermissionText.waits(device),
    detail: text(request.detail) || text(request.title),
    alwaysTooltip: PermissionText.alwaysTooltip(agent, label),
  };
}
