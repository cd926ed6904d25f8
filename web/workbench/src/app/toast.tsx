import { useEffect, useState } from 'react';

type Toast = { id: number; text: string; error: boolean };
let toasts: Toast[] = [];
let seq = 0;
const listeners = new Set<(t: Toast[]) => void>();

export function toast(text: string, error = false): void {
  const t = { id: ++seq, text, error };
  toasts = [...toasts, t];
  listeners.forEach((l) => l(toasts));
  setTimeout(() => {
    toasts = toasts.filter((x) => x.id !== t.id);
    listeners.forEach((l) => l(toasts));
  }, 4000);
}

export function Toasts() {
  const [list, setList] = useState<Toast[]>(toasts);
  useEffect(() => {
    listeners.add(setList);
    return () => void listeners.delete(setList);
  }, []);
  return (
    <div className="toasts" role="status" aria-live="polite">
      {list.map((t) => <div key={t.id} className={t.error ? 'toast error' : 'toast'}>{t.text}</div>)}
    </div>
  );
}
