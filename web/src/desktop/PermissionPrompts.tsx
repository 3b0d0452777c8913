import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { answerPermission, devicesQuery, permissionsQuery } from '../api/agentBridge';
import { isApiError } from '../api/apiError';
import { QueryKeys } from '../api/queryKeys';
import {
  describeRequest,
  devicesRefreshMs,
  MAX_PERMISSION_CARDS,
  PERMISSIONS_POLL_MS,
  shouldPollPermissions,
  type PermissionRequest,
} from './permissionRules';
import { PermissionText } from './texts';

function openWithoutOpener(url: string): void {
  window.open(url, '_blank', 'noopener,noreferrer');
}

function PermissionCard({ request, onAnswered }: { request: PermissionRequest; onAnswered: () => void }) {
  const [sending, setSending] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const card = describeRequest(request);

  const answer = async (allow: boolean, always = false) => {
    setSending(true);
    setFailure(null);
    try {
      await answerPermission(request.requestId, allow, always);
    } catch (error) {
      setFailure(isApiError(error) && error.message ? error.message : PermissionText.answerFailed);
    } finally {
      setSending(false);
      onAnswered();
    }
  };

  const headingId = `permission-${request.requestId}`;
  return (
    <article className="permission-card" aria-labelledby={headingId}>
      <h3 id={headingId} className="permission-heading">
        {card.heading}
      </h3>
      {card.type === 'auth' ? (
        <>
          <p className="permission-text">{card.text}</p>
          <div className="permission-actions">
            <button
              type="button"
              className="button button-primary"
              disabled={sending || card.signInUrl === null}
              onClick={() => {
                if (card.signInUrl) openWithoutOpener(card.signInUrl);
                void answer(true);
              }}
            >
              {card.signInLabel}
            </button>
            <button type="button" className="button" disabled={sending} onClick={() => void answer(false)}>
              {PermissionText.skip}
            </button>
          </div>
        </>
      ) : (
        <>
          <p className="permission-text">{card.line}</p>
          {card.detail && (
            <pre className="permission-detail" tabIndex={0}>
              {card.detail}
            </pre>
          )}
          <div className="permission-actions">
            <button type="button" className="button button-primary" disabled={sending} onClick={() => void answer(true)}>
              {PermissionText.allow}
            </button>
            <button
              type="button"
              className="button"
              disabled={sending}
              title={card.alwaysTooltip}
              onClick={() => void answer(true, true)}
            >
              {PermissionText.alwaysAllow}
            </button>
            <button type="button" className="button" disabled={sending} onClick={() => void answer(false)}>
              {PermissionText.deny}
            </button>
          </div>
        </>
      )}
      {failure && (
        <p className="notice notice-error" role="alert">
          {failure}
        </p>
      )}
    </article>
  );
}

/** Asks the user about what their agent wants to do, while an agent is at work. */
export function PermissionPrompts() {
  const queryClient = useQueryClient();
  const devices = useQuery({
    ...devicesQuery,
    refetchInterval: (query) => devicesRefreshMs(query.state.data?.devices),
  });
  const polling = shouldPollPermissions(devices.data?.devices);
  const permissions = useQuery({
    ...permissionsQuery,
    enabled: polling,
    refetchInterval: polling ? PERMISSIONS_POLL_MS : false,
  });

  if (!polling || !permissions.data || permissions.data.length === 0) return null;
  const shown = permissions.data.slice(0, MAX_PERMISSION_CARDS);
  const more = permissions.data.length - shown.length;
  const refetch = () => void queryClient.invalidateQueries({ queryKey: QueryKeys.permissions });
  return (
    <section className="permissions" aria-label={PermissionText.region}>
      <h2 className="permissions-title">{PermissionText.region}</h2>
      {shown.map((request) => (
        <PermissionCard key={request.requestId} request={request} onAnswered={refetch} />
      ))}
      {more > 0 && <p className="permissions-more">{PermissionText.more(more)}</p>}
    </section>
  );
}
