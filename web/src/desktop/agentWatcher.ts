// The rules of the background agent watcher, kept apart from timers and
// requests so that each can be checked against a sequence of statuses.
//
// Some of what the watcher remembers lasts for the page load (codes already
// approved, devices already repaired, the last device note, the time of the
// last repair); the rest belongs to one mounted watcher (which code and which
// running device it saw last).
import type { AgentStatus } from './localDocuments';

export const WATCH_BUSY_MS = 1_000;
export const WATCH_IDLE_MS = 10_000;
export const DEVICES_FRESH_MS = 5_000;
export const REPAIR_SPACING_MS = 180_000;

/** After a status read: soon while setup is under way, slowly when there is nothing to follow. */
export function nextWatchDelay(status: AgentStatus | null): number {
  if (status && status.step !== 'running' && status.step !== 'idle') return WATCH_BUSY_MS;
  return WATCH_IDLE_MS;
}

export interface DeviceNote {
  deviceId: string;
  at: number;
}

export class WatcherPageMemory {
  readonly approvedCodes = new Set<string>();
  readonly repairedDevices = new Set<string>();
  note: DeviceNote | null = null;
  lastRepairAt: number | null = null;
}

/** The organisation's device ids as of one successful fetch, and when that fetch was sent. */
export interface DeviceListSnapshot {
  ids: readonly string[];
  requestedAt: number;
}

export class AgentWatcherRules {
  private lastCode: string | null = null;
  private lastRunningDevice: string | null = null;

  constructor(private readonly page: WatcherPageMemory) {}

  /**
   * The pairing code to approve now, if any: a code the status has just
   * changed to and that this page has not approved (or tried to) before.
   */
  codeToApprove(status: AgentStatus | null): string | null {
    const code = status?.code ?? null;
    if (code === this.lastCode) return null;
    this.lastCode = code;
    if (code === null || this.page.approvedCodes.has(code)) return null;
    this.page.approvedCodes.add(code);
    return code;
  }

  /** A refused approval is tried again only when the code shows up anew. */
  approvalFailed(code: string): void {
    this.page.approvedCodes.delete(code);
  }

  /**
   * Notes a newly running device; true when it did, and the device list
   * should be fetched again.
   */
  noteRunningDevice(status: AgentStatus | null, now: number): boolean {
    const deviceId = status?.step === 'running' ? status.device_id : null;
    if (deviceId === this.lastRunningDevice) return false;
    this.lastRunningDevice = deviceId;
    if (!deviceId) return false;
    this.page.note = { deviceId, at: now };
    return true;
  }

  /**
   * The device to repair now, if any. The service no longer knowing this
   * computer's device means its bridge lost the pairing; a repair pairs it
   * again. Only a device list fetched after the device was first seen
   * running counts (the service may not have listed it yet before), each
   * device is repaired once per page, and repairs are three minutes apart.
   */
  deviceToRepair(status: AgentStatus | null, devices: DeviceListSnapshot | null, now: number): string | null {
    const deviceId = status?.step === 'running' ? status.device_id : null;
    if (!deviceId || !devices) return null;
    if (devices.ids.includes(deviceId) || this.page.repairedDevices.has(deviceId)) return null;
    const { note, lastRepairAt } = this.page;
    if (!note || note.deviceId !== deviceId || devices.requestedAt <= note.at) return null;
    if (lastRepairAt !== null && now - lastRepairAt < REPAIR_SPACING_MS) return null;
    this.page.lastRepairAt = now;
    this.page.repairedDevices.add(deviceId);
    return deviceId;
  }
}
