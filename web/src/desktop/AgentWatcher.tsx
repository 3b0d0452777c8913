import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { approvePairing, devicesQuery } from '../api/agentBridge';
import { QueryKeys } from '../api/queryKeys';
import { AgentWatcherRules, DEVICES_FRESH_MS, nextWatchDelay, WatcherPageMemory } from './agentWatcher';
import { fetchAgentStatus, postAgentAction, type AgentStatus } from './localDocuments';
import { stamp } from './stamp';

// What the watcher remembers for as long as the page stays loaded.
const pageMemory = new WatcherPageMemory();

/**
 * Follows the local agent in the background of every signed-in screen:
 * approves the pairing code its bridge shows, and repairs a bridge whose
 * device the service no longer knows.
 */
export function AgentWatcher() {
  const queryClient = useQueryClient();
  const [status, setStatus] = useState<AgentStatus | null>(null);
  const [rules] = useState(() => new AgentWatcherRules(pageMemory));
  const readNow = useRef<() => void>(() => {});
  const running = status?.step === 'running';

  const devices = useQuery({
    ...devicesQuery,
    enabled: running,
    staleTime: DEVICES_FRESH_MS,
    refetchInterval: running ? DEVICES_FRESH_MS : false,
  });

  useEffect(() => {
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const refreshDevices = () => void queryClient.invalidateQueries({ queryKey: QueryKeys.bridgeDevices });

    const tick = async () => {
      clearTimeout(timer);
      const read = await fetchAgentStatus();
      if (!alive) return;
      setStatus(read);
      const code = rules.codeToApprove(read);
      if (code !== null) {
        approvePairing(code).then(refreshDevices, () => rules.approvalFailed(code));
      }
      if (rules.noteRunningDevice(read, stamp())) refreshDevices();
      timer = setTimeout(() => void tick(), nextWatchDelay(read));
    };
    readNow.current = () => void tick();
    void tick();
    return () => {
      alive = false;
      clearTimeout(timer);
      readNow.current = () => {};
    };
  }, [queryClient, rules]);

  const list = devices.isSuccess ? devices.data : null;
  useEffect(() => {
    const snapshot = list ? { ids: list.devices.map((device) => device.id), requestedAt: list.requestedAt } : null;
    if (rules.deviceToRepair(status, snapshot, stamp()) === null) return;
    void postAgentAction('repair').then(() => readNow.current());
  }, [rules, status, list]);

  return null;
}
