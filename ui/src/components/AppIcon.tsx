// A small drawing for each kind of app a GPU attaches to: a terminal, a notebook, a code editor,
// or a streamed desktop app. Drawn, not lettered, so that two apps of one initial differ.
const STREAMED = new Set(['blender', 'slicer', 'unreal', 'workstation']);

function kindOf(app: string): 'terminal' | 'notebook' | 'stream' | 'editor' {
  if (app === 'ssh') return 'terminal';
  if (app === 'jupyter') return 'notebook';
  if (STREAMED.has(app)) return 'stream';
  return 'editor';
}

export function AppIcon({ app }: { app: string }) {
  const kind = kindOf(app);
  return (
    <svg
      className={`app-icon app-icon-${kind}`}
      data-kind={kind}
      width="18"
      height="18"
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth="2"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      {kind === 'terminal' && (
        <>
          <rect x="3" y="4" width="18" height="16" rx="2" />
          <path d="M7 10l3 2-3 2M12 15h5" />
        </>
      )}
      {kind === 'notebook' && (
        <>
          <rect x="5" y="3" width="14" height="18" rx="2" />
          <path d="M9 8h6M9 12h6M9 16h3" />
        </>
      )}
      {kind === 'stream' && (
        <>
          <rect x="3" y="4" width="18" height="12" rx="2" />
          <path d="M8 20h8M12 16v4M10.5 8.5l4 1.5-4 1.5z" />
        </>
      )}
      {kind === 'editor' && <path d="M9 7l-5 5 5 5M15 7l5 5-5 5M13 5l-2 14" />}
    </svg>
  );
}
