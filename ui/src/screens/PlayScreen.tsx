// Placeholder until this screen is built.
export function PlayScreen() {
  return (
    <div className="screen">
      <header className="screen-header">
        <h1>Play</h1>
        <p className="muted">Stream a game from a remote GPU.</p>
      </header>
    </div>
  );
}
