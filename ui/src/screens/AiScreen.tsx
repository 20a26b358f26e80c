// Placeholder until this screen is built.
export function AiScreen() {
  return (
    <div className="screen">
      <header className="screen-header">
        <h1>Connect</h1>
        <p className="muted">Attach a remote GPU to your notebook, editor or container.</p>
      </header>
    </div>
  );
}
