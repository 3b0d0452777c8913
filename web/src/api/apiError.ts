import { NETWORK_FAILURE_TEXT } from './texts';

export interface ApiErrorInit {
  /** HTTP status, or 0 when no answer arrived. */
  status: number;
  /** The service's own error code, when its answer carried one as a string. */
  code?: string;
  /** The text to show the user; never a server's technical message. */
  message: string;
  /** The answer body parsed as JSON, or null when it was not JSON. */
  payload: unknown;
}

/**
 * What a failed service call throws. It is an Error so that it carries a
 * stack in the console, but code should recognise it with `isApiError`, which
 * looks only for `status` and `message`.
 */
export class ApiError extends Error {
  readonly status: number;
  // Declared rather than initialised, so that the member is absent, not
  // undefined, when the service sent no code.
  declare readonly code?: string;
  readonly payload: unknown;

  constructor({ status, code, message, payload }: ApiErrorInit) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    if (code !== undefined) (this as { code?: string }).code = code;
    this.payload = payload;
  }
}

export const NETWORK_ERROR_CODE = 'NETWORK';

export function networkError(): ApiError {
  return new ApiError({ status: 0, code: NETWORK_ERROR_CODE, message: NETWORK_FAILURE_TEXT, payload: null });
}

/** True for an error record: any value with a numeric `status` and a text `message`. */
export function isApiError(value: unknown): value is ApiErrorInit {
  if (typeof value !== 'object' || value === null) return false;
  const { status, message } = value as Record<string, unknown>;
  return typeof status === 'number' && typeof message === 'string';
}
