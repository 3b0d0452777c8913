import { ApiError } from './apiError';
import { apiRequest } from './apiRequest';
import { GENERIC_FAILURE_TEXT } from './texts';

// WebKit reads a blob: URL only after the click has returned, so releasing it
// at once can leave the download with nothing to read. It is released once the
// web view has long had what it needs.
export const OBJECT_URL_LIFETIME_MS = 60_000;

/**
 * Fetches a file from the service and hands it to the web view as a download
 * named `fileName`; the window's download policy decides where it is stored.
 * Throws the request's `ApiError` when the file cannot be fetched.
 */
export async function downloadFile(path: string, fileName: string): Promise<void> {
  const blob = await apiRequest(path, { parseAs: 'blob', headers: { Accept: '*/*' } });
  if (blob === null) {
    // A 204 has no file in it; saving an empty one would look like success.
    throw new ApiError({ status: 204, message: GENERIC_FAILURE_TEXT, payload: null });
  }
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  link.hidden = true;
  document.body.append(link);
  try {
    link.click();
  } finally {
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), OBJECT_URL_LIFETIME_MS);
  }
}
