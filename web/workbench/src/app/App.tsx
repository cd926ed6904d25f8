import { BridgeLayer } from '../bridge';

export function App() {
  return (
    <div className="app">
      <BridgeLayer />
    </div>
  );
}
