// The working directory chosen per node, shared by the session list, files and new terminals.
// The choices are the node's workspace roots and the projects it reports.
import { useEffect, useState, useSyncExternalStore } from "react";
import { api, seg, type Node } from "../api";
import type { Project } from "./shapes";

const chosen = new Map<string, string>();
const listeners = new Set<() => void>();
let version = 0;
const subscribe = (l: () => void) => {
  listeners.add(l);
  return () => listeners.delete(l);
};

export function setNodeDirectory(nodeId: string, dir: string): void {
  chosen.set(nodeId, dir);
  version++;
  for (const l of [...listeners]) l();
}

/** The node's chosen directory, else its first workspace root. */
export function useNodeDirectory(node: Node): string {
  useSyncExternalStore(subscribe, () => version);
  return chosen.get(node.id) ?? node.workspace_roots?.[0] ?? "";
}

/** The directories offered for a node: workspace roots, then the node's projects. */
export function useDirectoryChoices(node: Node): string[] {
  const [projects, setProjects] = useState<string[]>([]);
  useEffect(() => {
    let live = true;
    api
      .get<{ projects: Project[] | null }>(`/api/nodes/${seg(node.id)}/projects`)
      .then((r) => live && setProjects((r?.projects ?? []).map((p) => p.canonical).filter(Boolean)))
      .catch(() => live && setProjects([]));
    return () => {
      live = false;
    };
  }, [node.id]);
  const all = [...(node.workspace_roots ?? []), ...projects];
  return all.filter((d, i) => all.indexOf(d) === i);
}

export function DirectoryPicker({ node }: { node: Node }) {
  const dir = useNodeDirectory(node);
  const choices = useDirectoryChoices(node);
  const [custom, setCustom] = useState(false);
  const [draft, setDraft] = useState("");
  const options = choices.includes(dir) || !dir ? choices : [dir, ...choices];
  if (custom)
    return (
      <form
        className="fx-row"
        onSubmit={(e) => {
          e.preventDefault();
          if (draft.trim()) setNodeDirectory(node.id, draft.trim());
          setCustom(false);
        }}
      >
        <input autoFocus aria-label="目录" placeholder="绝对路径" value={draft} onChange={(e) => setDraft(e.target.value)} />
        <button type="submit" className="small">
          确定
        </button>
      </form>
    );
  return (
    <div className="fx-row">
      <select aria-label="目录" value={dir} onChange={(e) => setNodeDirectory(node.id, e.target.value)} className="fx-grow">
        {options.length === 0 && <option value="">（没有工作目录）</option>}
        {options.map((d) => (
          <option key={d} value={d}>
            {d}
          </option>
        ))}
      </select>
      <button
        className="small ghost"
        title="其他目录"
        onClick={() => {
          setDraft(dir);
          setCustom(true);
        }}
      >
        …
      </button>
    </div>
  );
}
