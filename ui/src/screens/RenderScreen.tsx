// Placeholder until this screen is built.
export function RenderScreen() {
  return (
    <div className="screen">
      <header className="screen-header">
        <h1>Render</h1>
        <p className="muted">Render jobs for your Blender scenes appear here.</p>
      </header>
    </div>
  );
}
