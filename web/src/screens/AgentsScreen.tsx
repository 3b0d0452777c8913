import { useQuery } from '@tanstack/react-query';
import { devicesQuery } from '../api/agentBridge';
import { Screen } from '../components/Screen';
import { AgentPanel } from '../desktop/AgentPanel';
import type { BridgeDevice } from '../desktop/permissionRules';
import { devicesRefreshMs } from '../desktop/permissionRules';

function lastSeen(device: BridgeDevice): string | null {
  if (!device.lastSeenAt) return null;
  const time = new Date(device.lastSeenAt);
  return Number.isNaN(time.getTime()) ? null : `last seen ${time.toLocaleString()}`;
}

function DeviceList() {
  const devices = useQuery({ ...devicesQuery, refetchInterval: (query) => devicesRefreshMs(query.state.data?.devices) });
  if (devices.isPending) return <p className="status-line">Loading your organisation’s computers…</p>;
  if (devices.isError && !devices.data) {
    return (
      <p className="status-line">
        The list of computers couldn’t be loaded.{' '}
        <button type="button" className="link-button" onClick={() => void devices.refetch()}>
          Try again
        </button>
      </p>
    );
  }
  const list = devices.data.devices;
  if (list.length === 0) {
    return <p className="status-line">No computer is paired yet. Connect an agent above, or pair one from a terminal.</p>;
  }
  return (
    <ul id="device-list" className="device-list">
      {list.map((device) => (
        <li key={device.id} className="device">
          <span className={device.online ? 'dot dot-online' : 'dot'} aria-hidden="true" />
          <span className="device-name">{device.name}</span>
          <span className="device-state">
            {device.online ? 'Online' : 'Offline'}
            {device.online && device.activeJobs > 0 ? ` · ${device.activeJobs} job${device.activeJobs === 1 ? '' : 's'} running` : ''}
            {!device.online && lastSeen(device) ? ` · ${lastSeen(device)}` : ''}
          </span>
        </li>
      ))}
    </ul>
  );
}

export function AgentsScreen() {
  return (
    <Screen id="agents" title="Agents" lead="Your coding agent on this computer, and your organisation’s computers" wide>
      <section className="card" aria-labelledby="agents-local-title">
        <h2 id="agents-local-title" className="section-title">
          This computer
        </h2>
        <AgentPanel />
      </section>
      <section className="card" aria-labelledby="agents-devices-title">
        <h2 id="agents-devices-title" className="section-title">
          Computers of your organisation
        </h2>
        <DeviceList />
      </section>
    </Screen>
  );
}
