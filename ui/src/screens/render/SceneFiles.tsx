import { useEffect, useState } from 'react';
import { errorText } from '../../bridge';

/** One file a scene points at outside itself, as the buyer's Blender lists it. */
export interface ExternalFile {
  kind: string;
  name: string;
  path: string;
  exists: boolean;
  packable: boolean;
}

export interface SceneFileList {
  ok: boolean;
  files: ExternalFile[];
  error: string | null;
}

const PACKED_WORDS: [kind: string, one: string, many: string][] = [
  ['texture', 'texture', 'textures'],
  ['library', 'linked library', 'linked libraries'],
  ['font', 'font', 'fonts'],
  ['sound', 'sound', 'sounds'],
  ['volume', 'volume', 'volumes'],
];

const KIND_LABELS: Record<string, string> = {
  texture: 'Texture',
  library: 'Linked library',
  font: 'Font',
  sound: 'Sound',
  volume: 'Volume',
  movie: 'Movie',
  'image-sequence': 'Image sequence',
  clip: 'Movie clip',
  cache: 'Cache',
  'linked-texture': 'Texture of a linked library',
};

function joinWords(parts: string[]): string {
  if (parts.length <= 1) return parts.join('');
  return `${parts.slice(0, -1).join(', ')} and ${parts[parts.length - 1]}`;
}

/** "3 textures and 1 linked library will be packed", or null when nothing is. */
export function packedSummary(files: ExternalFile[]): string | null {
  const parts: string[] = [];
  for (const [kind, one, many] of PACKED_WORDS) {
    const n = files.filter((f) => f.kind === kind && f.packable).length;
    if (n > 0) parts.push(`${n} ${n === 1 ? one : many}`);
  }
  return parts.length === 0 ? null : `${joinWords(parts)} will be packed`;
}

/** What will not reach the sellers: missing files, and those Blender cannot pack. */
export function leftBehind(files: ExternalFile[]): ExternalFile[] {
  return files.filter((f) => !f.packable);
}

function why(f: ExternalFile): string {
  return f.exists ? 'can’t be packed' : 'missing';
}

export type FilesDecision = 'checking' | 'clear' | 'undecided' | 'goOn';

/**
 * The scene's external files, checked when a scene is read: what will be packed into the copy that
 * goes up, and, in the danger colour, what cannot travel, with the choice to go on anyway or stop.
 */
export function SceneFiles({
  path,
  list,
  onDecision,
  onStop,
}: {
  path: string;
  list: (path: string) => Promise<SceneFileList>;
  onDecision: (decision: FilesDecision) => void;
  onStop: () => void;
}) {
  const [answer, setAnswer] = useState<SceneFileList | null>(null);
  const [decision, setDecision] = useState<FilesDecision>('checking');

  useEffect(() => {
    let alive = true;
    setAnswer(null);
    setDecision('checking');
    onDecision('checking');
    list(path)
      .then(
        (a) => a,
        (err: unknown): SceneFileList => ({ ok: false, files: [], error: errorText(err) }),
      )
      .then((a) => {
        if (!alive) return;
        setAnswer(a);
        const next = a.ok && leftBehind(a.files).length > 0 ? 'undecided' : 'clear';
        setDecision(next);
        onDecision(next);
      });
    return () => {
      alive = false;
    };
    // A new path starts a new check; the callbacks belong to the screen and do not.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [path, list]);

  if (!answer) return <p className="note scene-files">Checking the scene’s files…</p>;
  if (!answer.ok)
    return <p className="note scene-files">Couldn’t check the scene’s files — the .blend will be sent as it is.</p>;
  const summary = packedSummary(answer.files);
  const behind = leftBehind(answer.files);
  return (
    <div className="scene-files" aria-label="Scene files">
      <p className="note">{summary ?? 'The scene uses no outside files.'}</p>
      {behind.length > 0 && (
        <div className="scene-files-danger" role="alert">
          <p className="error">
            {behind.length === 1 ? '1 file won’t travel' : `${behind.length} files won’t travel`} with the scene — the
            sellers will render without {behind.length === 1 ? 'it' : 'them'}:
          </p>
          <ul className="error">
            {behind.map((f) => (
              <li key={`${f.kind}/${f.name}/${f.path}`}>
                {KIND_LABELS[f.kind] ?? f.kind} {f.name}
                {f.path && (
                  <>
                    {' '}
                    · <code>{f.path}</code>
                  </>
                )}{' '}
                — {why(f)}
              </li>
            ))}
          </ul>
          {decision === 'undecided' ? (
            <div className="actions">
              <button
                type="button"
                className="btn btn-small"
                onClick={() => {
                  setDecision('goOn');
                  onDecision('goOn');
                }}
              >
                Render anyway
              </button>
              <button type="button" className="btn btn-small" onClick={onStop}>
                Stop
              </button>
            </div>
          ) : (
            <p className="note">Rendering anyway.</p>
          )}
        </div>
      )}
    </div>
  );
}
