import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState, type FormEvent } from 'react';
import { approvePairing, devicesQuery, lookUpPairing, type Pairing } from '../api/agentBridge';
import { isApiError } from '../api/apiError';
import { QueryKeys } from '../api/queryKeys';
import { Screen } from '../components/Screen';
import { bridgeCommand } from '../desktop/manualSetup';
import { isValidPairingCode, normalisePairingCode } from '../desktop/pairingCode';
import { PairingText } from '../desktop/texts';
import { navigate, useSearch } from '../router';

/** The service says so in its own words when a code was spent; everything else is "can't be used". */
export function pairingFailureText(error: unknown): string {
  const message = isApiError(error) ? error.message : '';
  return /already (used|approved)/i.test(message) ? PairingText.alreadyUsed : PairingText.unusable;
}

function Paired({ pairing }: { pairing: Pairing }) {
  const devices = useQuery({ ...devicesQuery, refetchInterval: 5000 });
  const online = devices.data?.devices.some((device) => device.id === pairing.deviceId && device.online) ?? false;
  return (
    <div className="result result-success" role="status">
      <strong className="result-heading">{PairingText.paired(pairing.deviceName)}</strong>
      <span className="result-detail">{online ? PairingText.online : PairingText.waiting}</span>
    </div>
  );
}

function PairingQuestion({ code, onCancel }: { code: string; onCancel: () => void }) {
  const queryClient = useQueryClient();
  const pairing = useQuery({
    queryKey: ['agent-bridge', 'pairing', code],
    queryFn: () => lookUpPairing(code),
    retry: false,
    meta: { silent: true },
  });
  const approve = useMutation({
    mutationFn: () => approvePairing(code),
    meta: { silent: true },
    onSuccess: () => void queryClient.invalidateQueries({ queryKey: QueryKeys.bridgeDevices }),
  });

  if (pairing.isPending) return <p className="status-line">Looking up the code…</p>;
  const failure = pairing.isError ? pairing.error : approve.isError ? approve.error : null;
  if (failure) {
    return (
      <div className="result result-failure" role="alert">
        <strong className="result-heading">{pairingFailureText(failure)}</strong>
        <span className="result-detail">{PairingText.hint(bridgeCommand('claude'))}</span>
      </div>
    );
  }
  if (!pairing.data) return null;
  if (approve.isSuccess) return <Paired pairing={{ ...pairing.data, ...(approve.data ?? {}) } as Pairing} />;
  return (
    <div className="card">
      <p className="question">{PairingText.ask(pairing.data.deviceName)}</p>
      <div className="actions">
        <button type="button" className="button button-primary" disabled={approve.isPending} onClick={() => approve.mutate()}>
          {PairingText.approve}
        </button>
        <button type="button" className="button" disabled={approve.isPending} onClick={onCancel}>
          {PairingText.cancel}
        </button>
      </div>
    </div>
  );
}

export function ConnectAgentScreen() {
  const search = useSearch();
  const fromAddress = new URLSearchParams(search).get('code') ?? '';
  const code = isValidPairingCode(fromAddress) ? normalisePairingCode(fromAddress) : null;
  const [typed, setTyped] = useState(fromAddress);
  const [invalid, setInvalid] = useState(false);

  // A code that arrived in another spelling ("abcd efgh") is shown, and kept in the address, as it is meant.
  useEffect(() => {
    if (code !== null && code !== fromAddress) {
      setTyped(code);
      navigate(`/connect-agent?code=${code}`, { replace: true });
    }
  }, [code, fromAddress]);

  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (!isValidPairingCode(typed)) {
      setInvalid(true);
      return;
    }
    setInvalid(false);
    navigate(`/connect-agent?code=${normalisePairingCode(typed)}`, { replace: true });
  };

  return (
    <Screen id="connect-agent" title="Pair a computer" lead="Enter the code your terminal shows to connect that computer.">
      <form className="form" onSubmit={submit} aria-label="Pair a computer" noValidate>
        <label className="field">
          <span>{PairingText.label}</span>
          <input
            id="pairing-code"
            name="code"
            value={typed}
            placeholder={PairingText.placeholder}
            autoComplete="off"
            spellCheck={false}
            autoCapitalize="characters"
            aria-invalid={invalid}
            onChange={(event) => setTyped(event.target.value)}
            onBlur={() => setTyped((text) => normalisePairingCode(text))}
          />
        </label>
        <button type="submit" className="button button-primary">
          Continue
        </button>
        {invalid && (
          <p className="notice notice-error" role="alert">
            {PairingText.unusable} {PairingText.hint(bridgeCommand('claude'))}
          </p>
        )}
      </form>
      {code && (
        <PairingQuestion
          key={code}
          code={code}
          onCancel={() => {
            setTyped('');
            navigate('/connect-agent', { replace: true });
          }}
        />
      )}
    </Screen>
  );
}
