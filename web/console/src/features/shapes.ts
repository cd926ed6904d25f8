// Shapes of the node-relayed answers the console features read, as the server writes them.

export type { SessionRef } from "./types";

export interface Session {
  id: string;
  directory?: string;
  projectID?: string;
  parentID?: string;
  title?: string;
  updatedAt?: string;
  running?: boolean;
}

export interface ContentPart {
  type: string;
  text?: string;
  tool?: string;
  callID?: string;
  name?: string;
  id?: string;
  state?: unknown;
}

export interface Message {
  id: string;
  role: string;
  text?: string;
  parts?: ContentPart[];
  finish?: string;
  outcome?: string;
  error?: { type: string; message: string; status?: number };
}

export interface MessagePage {
  messages: Message[] | null;
  previous?: string;
  next?: string;
}

export interface Permission {
  id: string;
  sessionID?: string;
  session_id?: string;
  action?: string;
  resources?: string[];
  message?: string;
}

export interface FileDiff {
  file: string;
  patch: string;
  additions: number;
  deletions: number;
  status: string;
}

export interface FileInfo {
  path: string;
  type: string;
}

export interface FileRead {
  path?: string;
  encoding: string;
  content: string;
  size: number;
  truncated: boolean;
}

export interface OpenCodeStatus {
  Running: boolean;
  Mode: string;
  BaseURL: string;
}

export interface Terminal {
  id: string;
  title?: string;
  cwd?: string;
  status?: string;
}

export interface ProjectNode {
  node_id: string;
  online: boolean;
  last_seen: string;
  canonical?: string;
}

export interface Project {
  key: string;
  id: string;
  canonical: string;
  vcs?: string;
  primary_node_id?: string;
  alias?: string;
  nodes: ProjectNode[];
  last_seen: string;
}

export interface Automation {
  id: string;
  name: string;
  node_id: string;
  directory: string;
  prompt: string;
  interval_seconds: number;
  enabled: boolean;
  next_run_at: string;
  last_run_at?: string;
  last_status?: string;
  last_error?: string;
  last_session_id?: string;
}

export interface OverviewSession {
  session_id: string;
  title?: string;
  state: string;
  pending_permissions: number;
  last_activity: string;
}

export interface OverviewNode {
  node_id: string;
  name: string;
  connected: boolean;
  sessions: OverviewSession[];
}

export interface Device {
  id: string;
  name: string;
  platform: string;
  push_token: string;
  last_seen: string;
  created_at: string;
}

export interface ClaimCreated {
  code: string;
  node_name?: string;
  expires_at: string;
}

export interface ClaimPreview {
  code: string;
  node_name: string;
  os: string;
  arch: string;
  agent_version: string;
  expires_at: string;
}
