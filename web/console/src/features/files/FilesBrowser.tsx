// A browser of one directory on the node (folders first, then by path) and a viewer of one file.
// Only the list and read endpoints are used.
import { useState } from "react";
import { api, seg, type Node } from "../../api";
import type { FileInfo, FileRead } from "../shapes";
import { Empty, ErrorLine, baseName, useLoad } from "../ui";
import "../features.css";

export interface FilesBrowserProps {
  node: Node;
  directory: string;
}

/** Folders before files; within each, by path. */
export function sortEntries(list: FileInfo[]): FileInfo[] {
  const isDir = (f: FileInfo) => (f.type === "directory" ? 0 : 1);
  return [...list].sort((a, b) => isDir(a) - isDir(b) || (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
}

function decodeContent(r: FileRead): { text: string; binary: boolean } {
  if (r.encoding === "utf-8") return { text: r.content, binary: false };
  return { text: "", binary: true };
}

export function FilesBrowser({ node, directory }: FilesBrowserProps) {
  const [path, setPath] = useState("");
  const [file, setFile] = useState<string | null>(null);
  const list = useLoad(
    async () => sortEntries((await api.get<FileInfo[] | null>(`/api/nodes/${seg(node.id)}/files`, { directory, path })) ?? []),
    [node.id, directory, path],
  );
  const content = useLoad(
    async () => (file ? await api.get<FileRead>(`/api/nodes/${seg(node.id)}/files/content`, { directory, path: file }) : null),
    [node.id, directory, file],
  );
  const crumbs = path ? path.split("/").filter(Boolean) : [];

  return (
    <div className="fx-files" data-testid="files">
      <div className="fx-files-list">
        <div className="fx-crumbs">
          <button className="fx-link" onClick={() => setPath("")} title={directory}>
            {baseName(directory) || directory}
          </button>
          {crumbs.map((c, i) => (
            <span key={i}>
              {" / "}
              <button className="fx-link" onClick={() => setPath(crumbs.slice(0, i + 1).join("/"))}>
                {c}
              </button>
            </span>
          ))}
        </div>
        <ErrorLine text={list.error} />
        {list.data && list.data.length === 0 && <Empty>空目录</Empty>}
        <ul className="fx-list" data-testid="file-entries">
          {list.data?.map((f) => (
            <li key={f.path} className={"fx-item" + (f.path === file ? " fx-selected" : "")} data-type={f.type} data-path={f.path} data-name={baseName(f.path)}>
              <button
                className="fx-link fx-grow fx-ellipsis"
                onClick={() => {
                  if (f.type === "directory") {
                    setPath(f.path);
                    setFile(null);
                  } else {
                    setFile(f.path);
                  }
                }}
              >
                <span className="fx-file-icon" aria-hidden>
                  {f.type === "directory" ? "📁" : "📄"}
                </span>
                {baseName(f.path)}
              </button>
            </li>
          ))}
        </ul>
      </div>
      {file && (
        <div className="fx-viewer" data-testid="file-viewer">
          <div className="fx-row fx-head">
            <strong className="fx-ellipsis">{file}</strong>
            <button onClick={() => setFile(null)}>关闭</button>
          </div>
          <ErrorLine text={content.error} />
          {content.data &&
            (() => {
              const { text, binary } = decodeContent(content.data);
              return binary ? (
                <Empty>二进制文件（{content.data.size} 字节），不能在这里显示</Empty>
              ) : (
                <>
                  <pre className="fx-file-text">{text}</pre>
                  {content.data.truncated && <div className="muted small">文件较大，只显示了开头部分</div>}
                </>
              );
            })()}
        </div>
      )}
    </div>
  );
}
