// The terminal slot: a terminal for the chosen session, in its directory.
import { useNodeDirectory } from "../directory";
import type { SessionPaneProps } from "../types";
import { TerminalPanel } from "./TerminalPanel";

export function TerminalView({ node, session }: SessionPaneProps) {
  const nodeDir = useNodeDirectory(node);
  const dir = session.directory || nodeDir;
  return <TerminalPanel key={`${node.id}/${session.id}/${dir}`} node={node} sessionId={session.id} directory={dir} />;
}
