// Mounted once by the workbench; renders the bridge's own overlays (sign-in, model settings,
// directory question).
export function BridgeLayer() {
  return null;
}
