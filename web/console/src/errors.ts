// The API's refusals in the console's own words. The server's `code` and most of its messages are
// written for programs ("node not found", "invalid_credentials"); a person reads these. A message
// not listed here is shown as the server wrote it: those are meant for people already.

/** Whole messages, as the server or a node writes them (compared without case). */
const MESSAGES: Record<string, string> = {
  "node not found": "找不到这个节点：它可能已被删除，或者你还没有认领它",
  "node is offline": "节点当前离线，等它重新连上后再试",
  "agent request timed out": "节点没有及时响应，请稍后再试",
  "agent returned an error": "节点处理请求时出错",
  "automation not found": "找不到这个自动化任务，它可能已被删除",
  "project not found": "找不到这个项目",
  "device not found": "找不到这个设备",
  "claim not found": "配对码不存在或已过期",
  "claim already claimed": "这个配对码已经用过了",
  "node already claimed": "这个节点已经被认领",
  "too many attempts": "尝试次数太多，请稍后再试",
  "too many attempts, try again later": "尝试次数太多，请稍后再试",
  "registration is closed": "暂不开放注册",
  "email already registered": "这个邮箱已经注册过",
  "claim requires an account": "认领节点需要用账号登录",
  "delete requires an account": "删除需要用账号登录",
  "password change requires an account": "修改密码需要用账号登录",
  "device registration requires a user account": "登记设备需要用账号登录",
  "enable the automation before running it": "请先启用这个自动化任务再运行",
  "failed to store device": "保存设备时出错，请稍后再试",
  "failed to list devices": "读取设备列表时出错，请稍后再试",
  "invalid request": "请求的内容不对",
  "invalid request body": "请求的内容不对",
  "internal error": "服务器内部出错，请稍后再试",
  "not implemented": "服务器还不支持这个操作",
};

/** The last words of a node's error ("file.list: directory is required"). */
const ENDINGS: [string, string][] = [
  ["directory is outside workspace_roots", "这个目录不在节点允许的工作目录内"],
  ["path is outside the workspace directory", "这个路径超出了工作目录"],
  ["path resolves outside the workspace directory", "这个路径超出了工作目录"],
  ["directory is required when workspace_roots is configured", "请先选择工作目录"],
  ["directory must be absolute", "目录要写完整路径（绝对路径）"],
  ["directory is required", "请先选择工作目录"],
  ["directory already exists", "同名目录已经存在"],
  ["terminal is not attached", "终端已断开，请新开一个终端"],
];

/** Codes whose message is the code itself, or a program's text ("unauthorized"). */
const CODES: Record<string, string> = {
  invalid_credentials: "邮箱或密码不正确",
  unauthorized: "登录已失效，请重新登录",
  forbidden: "没有权限执行这个操作",
  node_offline: "节点当前离线，等它重新连上后再试",
  agent_timeout: "节点没有及时响应，请稍后再试",
  network_error: "连不上服务器，请检查网络后重试",
};

/** The words to show for an API refusal with this code and message. */
export function describeApiError(code: string, message: string): string {
  const m = message.trim();
  const lower = m.toLowerCase();
  const whole = MESSAGES[lower];
  if (whole) return whole;
  for (const [ending, words] of ENDINGS) {
    if (lower === ending || lower.endsWith(": " + ending)) return words;
  }
  if (lower.startsWith("node agent does not support ")) return "节点上的 agent 版本太旧，不支持这个操作";
  const byCode = CODES[code];
  // The console's own network failure carries the browser's text ("Failed to fetch").
  if (byCode && (code === "network_error" || lower === code || lower === code.replace(/_/g, " "))) return byCode;
  // A code standing in for a message is never shown as such.
  if (/^[a-z]+(_[a-z]+)+$/.test(m)) return byCode ?? `请求没有成功（${m}）`;
  return m;
}
