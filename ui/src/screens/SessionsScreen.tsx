// Placeholder until this screen is built.
export function SessionsScreen() {
  return (
    <div className="screen">
      <header className="screen-header">
        <h1>Sessions</h1>
        <p className="muted">Your running and past GPU sessions.</p>
      </header>
    </div>
  );
}
