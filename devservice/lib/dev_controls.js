// Development controls: read and clear the request log, end sessions on demand.
import { sendData, sendEmpty } from './http.js';

export function registerDevControlRoutes({ auth, requestLog, addDev }) {
  addDev('GET', '/requests', ({ res, query }) => {
    const since = query.get('since');
    const from = since !== null && /^\d{1,15}$/.test(since) ? Number(since) : 0;
    sendData(res, 200, requestLog.since(from), { next: requestLog.nextIndex });
  });

  addDev('DELETE', '/requests', ({ res }) => {
    requestLog.clear();
    sendEmpty(res, 204);
  });

  // "?refresh=1" ends the refresh sessions as well, so the next refresh fails and the web client has to
  // send the user to the sign-in screen.
  addDev('POST', '/sessions/expire', ({ res, query }) => {
    const refresh = query.get('refresh') === '1' || query.get('refresh') === 'true';
    sendData(res, 200, auth.expireSessions({ refresh }));
  });
}
