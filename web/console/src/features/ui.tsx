// Small pieces the console's feature panels share.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../api";

/** Loads with `fn` whenever `deps` change; `reload` runs it again. Stale answers are dropped. */
export function useLoad<T>(fn: () => Promise<T>, deps: unknown[]): {
  data: T | undefined;
  error: string;
  loading: boolean;
  reload: () => Promise<void>;
  setData: (v: T | undefined) => void;
} {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState("");
  const [loading, setLoading] = useState(true);
  const gen = useRef(0);
  const fnRef = useRef(fn);
  fnRef.current = fn;
  const reload = useCallback(async () => {
    const mine = ++gen.current;
    setLoading(true);
    try {
      const v = await fnRef.current();
      if (mine !== gen.current) return;
      setData(v);
      setError("");
    } catch (e) {
      if (mine !== gen.current) return;
      setError(errorText(e));
    } finally {
      if (mine === gen.current) setLoading(false);
    }
  }, []);
  useEffect(() => {
    setData(undefined);
    void reload();
    return () => {
      gen.current++;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
  const set = useCallback((v: T | undefined) => {
    gen.current++;
    setData(v);
    setError("");
  }, []);
  return { data, error, loading, reload, setData: set };
}

/** Runs `fn` every `ms` while mounted (on the page's timers, so a test clock drives it). */
export function useInterval(fn: () => void, ms: number | null): void {
  const ref = useRef(fn);
  ref.current = fn;
  useEffect(() => {
    if (ms === null) return;
    const id = window.setInterval(() => ref.current(), ms);
    return () => window.clearInterval(id);
  }, [ms]);
}

/** An action button's state: busy while it runs, its error kept for display. */
export function useAction(): {
  busy: boolean;
  error: string;
  run: (fn: () => Promise<unknown>) => Promise<boolean>;
  clear: () => void;
} {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const run = useCallback(async (fn: () => Promise<unknown>) => {
    setBusy(true);
    setError("");
    try {
      await fn();
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    } finally {
      setBusy(false);
    }
  }, []);
  return { busy, error, run, clear: () => setError("") };
}

export function ErrorLine({ text }: { text: string }) {
  if (!text) return null;
  return (
    <div className="error" role="alert">
      {text}
    </div>
  );
}

export function Empty({ children }: { children: React.ReactNode }) {
  return <div className="fx-empty">{children}</div>;
}

export function formatTime(iso?: string): string {
  if (!iso || iso.startsWith("0001-")) return "—";
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  return d.toLocaleString();
}

/** The last path segment of a slash- or backslash-separated path. */
export function baseName(p: string): string {
  const parts = p.split(/[\\/]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : p;
}
