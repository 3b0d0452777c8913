import { createContext, useContext } from 'react';
import type { ToastInput } from './toastStore';

export const ToastContext = createContext<(toast: ToastInput) => void>(() => {});

/** Shows a toast in the window's corner. */
export function useToast(): (toast: ToastInput) => void {
  return useContext(ToastContext);
}
