// What the console core hands to the feature views (src/features/*). The core owns the layout,
// the node list, sign-in and the event stream; features own their pane.
import type { Node } from "../api";

export interface SessionRef {
  id: string;
  title?: string;
  directory?: string;
  parentID?: string;
}

export interface NodeScoped {
  node: Node;
}

export interface SessionListProps extends NodeScoped {
  selected?: SessionRef;
  onSelect: (s: SessionRef) => void;
}

export interface SessionPaneProps extends NodeScoped {
  session: SessionRef;
  /** The session was deleted or renamed here; the core updates its selection. */
  onChanged?: (s: SessionRef | null) => void;
}

export interface NodePanelProps extends NodeScoped {
  /** The node list should be fetched again (rename, delete, claim). */
  onNodesChanged: () => void;
}

export interface PageProps {
  nodes: Node[];
  onNodesChanged: () => void;
}
