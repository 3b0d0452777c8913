export interface ToastAction {
  label: string;
  onSelect: () => void;
}

export interface ToastInput {
  text: string;
  action?: ToastAction;
}

export interface Toast extends ToastInput {
  id: number;
}

export const TOAST_LIFETIME_MS = 8_000;

/**
 * The toasts on screen. Each goes away by itself after `TOAST_LIFETIME_MS` or
 * when dismissed. A toast that says what one on screen already says is not
 * stacked: the one on screen stays up for another full lifetime instead, so
 * that several requests failing for one reason show one toast.
 */
export class ToastStore {
  private toasts: readonly Toast[] = [];
  private readonly timers = new Map<number, ReturnType<typeof setTimeout>>();
  private readonly listeners = new Set<() => void>();
  private nextId = 1;

  readonly show = (input: ToastInput): number => {
    const same = this.toasts.find(
      (toast) => toast.text === input.text && toast.action?.label === input.action?.label,
    );
    if (same) {
      this.startTimer(same.id);
      return same.id;
    }
    const toast: Toast = { ...input, id: this.nextId++ };
    this.toasts = [...this.toasts, toast];
    this.startTimer(toast.id);
    this.emit();
    return toast.id;
  };

  readonly dismiss = (id: number): void => {
    clearTimeout(this.timers.get(id));
    this.timers.delete(id);
    const remaining = this.toasts.filter((toast) => toast.id !== id);
    if (remaining.length === this.toasts.length) return;
    this.toasts = remaining;
    this.emit();
  };

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  readonly snapshot = (): readonly Toast[] => this.toasts;

  private startTimer(id: number): void {
    clearTimeout(this.timers.get(id));
    this.timers.set(
      id,
      setTimeout(() => this.dismiss(id), TOAST_LIFETIME_MS),
    );
  }

  private emit(): void {
    for (const listener of this.listeners) listener();
  }
}
