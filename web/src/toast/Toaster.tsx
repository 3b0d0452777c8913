import { useSyncExternalStore } from 'react';
import type { ToastStore } from './toastStore';

/** Shows the store's toasts in a corner of the window, above every screen. */
export function Toaster({ store }: { store: ToastStore }) {
  const toasts = useSyncExternalStore(store.subscribe, store.snapshot, store.snapshot);
  if (toasts.length === 0) return null;
  return (
    <section className="toaster" aria-label="Notifications">
      {toasts.map((toast) => (
        <div key={toast.id} className="toast" role="alert">
          <p className="toast-text">{toast.text}</p>
          {toast.action && (
            <button
              type="button"
              className="toast-action"
              onClick={() => {
                store.dismiss(toast.id);
                toast.action?.onSelect();
              }}
            >
              {toast.action.label}
            </button>
          )}
          <button
            type="button"
            className="toast-dismiss"
            aria-label="Dismiss"
            onClick={() => store.dismiss(toast.id)}
          >
            ×
          </button>
        </div>
      ))}
    </section>
  );
}
