// The files slot: the node's chosen directory.
import { DirectoryPicker, useNodeDirectory } from "../directory";
import type { NodeScoped } from "../types";
import { Empty } from "../ui";
import { FilesBrowser } from "./FilesBrowser";

export function FilesView({ node }: NodeScoped) {
  const dir = useNodeDirectory(node);
  return (
    <div className="fx-files-view">
      <DirectoryPicker node={node} />
      {dir ? <FilesBrowser key={`${node.id}/${dir}`} node={node} directory={dir} /> : <Empty>这个节点没有工作目录</Empty>}
    </div>
  );
}
