export function Landing() {
  return (
    <main className="landing">
      <h1 className="landing-title">Malvoss</h1>
      <a className="landing-start" href="./app.html">开始创作</a>
    </main>
  );
}
