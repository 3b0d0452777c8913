// The agent bridge as the signed-in user sees it: the organisation's devices,
// pairing codes and permission requests.
import { apiRequest } from './apiRequest';
import { QueryKeys } from './queryKeys';
import { ServicePath } from './serviceContract';
import type { BridgeDevice, PermissionRequest } from '../desktop/permissionRules';
import { stamp } from '../desktop/stamp';

export interface DeviceList {
  devices: BridgeDevice[];
  /** When the request for this list was sent (ms since the epoch, see `stamp`). */
  requestedAt: number;
}

export const devicesQuery = {
  queryKey: QueryKeys.bridgeDevices,
  queryFn: async (): Promise<DeviceList> => {
    const requestedAt = stamp();
    const devices = await apiRequest<BridgeDevice[]>(ServicePath.agentDevices);
    return { devices: Array.isArray(devices) ? devices : [], requestedAt };
  },
  // The hooks that keep this list fresh are quiet about failures; screens show their own state.
  meta: { silent: true },
};

export const permissionsQuery = {
  queryKey: QueryKeys.permissions,
  queryFn: async (): Promise<PermissionRequest[]> => {
    const requests = await apiRequest<PermissionRequest[]>(ServicePath.agentPermissions);
    return Array.isArray(requests) ? requests : [];
  },
  meta: { silent: true },
};

export interface Pairing {
  userCode: string;
  deviceName: string;
  status?: string;
  deviceId?: string | null;
}

export function lookUpPairing(code: string): Promise<Pairing> {
  return apiRequest<Pairing>(ServicePath.agentPairing(code));
}

export function approvePairing(code: string): Promise<Pairing | null> {
  return apiRequest<Pairing | null>(ServicePath.agentPairingApproval(code), { method: 'POST' });
}

export function answerPermission(requestId: string, allow: boolean, always = false): Promise<unknown> {
  return apiRequest(ServicePath.agentPermission(requestId), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(always ? { allow, always: true } : { allow }),
  });
}
