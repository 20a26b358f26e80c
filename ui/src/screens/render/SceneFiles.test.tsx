import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { packedSummary, SceneFiles, type ExternalFile, type SceneFileList } from './SceneFiles';

const file = (kind: string, name: string, over: Partial<ExternalFile> = {}): ExternalFile => ({
  kind,
  name,
  path: `/assets/${name}`,
  exists: true,
  packable: true,
  ...over,
});

describe('scene files', () => {
  it.each([
    [
      'textures and a library',
      [file('texture', 'a.png'), file('texture', 'b.png'), file('texture', 'c.exr'), file('library', 'props.blend')],
      '3 textures and 1 linked library will be packed',
    ],
    [
      'one of each of three kinds',
      [file('font', 'f.ttf'), file('sound', 's.wav'), file('volume', 'v.vdb')],
      '1 font, 1 sound and 1 volume will be packed',
    ],
    ['libraries only', [file('library', 'a.blend'), file('library', 'b.blend')], '2 linked libraries will be packed'],
    [
      'what cannot travel is not counted',
      [file('texture', 'gone.png', { exists: false, packable: false }), file('cache', 'c', { packable: false })],
      null,
    ],
  ])('%s', (_, files, text) => {
    expect(packedSummary(files)).toBe(text);
  });

  it('shows what cannot travel in the danger colour and lets the user go on or stop', async () => {
    const list = vi.fn(async (): Promise<SceneFileList> => ({
      ok: true,
      files: [
        file('texture', 'wood.png'),
        file('texture', 'gone.png', { exists: false, packable: false }),
        file('cache', 'smoke/Fluid', { path: '/sim/cache', packable: false }),
      ],
      error: null,
    }));
    const decisions: string[] = [];
    const onStop = vi.fn();
    render(<SceneFiles path="/shot/a.blend" list={list} onDecision={(d) => decisions.push(d)} onStop={onStop} />);
    expect(await screen.findByText('1 texture will be packed')).toBeTruthy();
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toContain('2 files won’t travel with the scene');
    expect(alert.textContent).toContain('Texture gone.png · /assets/gone.png — missing');
    expect(alert.textContent).toContain('Cache smoke/Fluid · /sim/cache — can’t be packed');
    expect(decisions).toEqual(['checking', 'undecided']);
    expect(list).toHaveBeenCalledWith('/shot/a.blend');

    await userEvent.click(screen.getByRole('button', { name: 'Stop' }));
    expect(onStop).toHaveBeenCalledOnce();
    await userEvent.click(screen.getByRole('button', { name: 'Render anyway' }));
    expect(decisions.at(-1)).toBe('goOn');
    expect(screen.queryByRole('button', { name: 'Render anyway' })).toBeNull();
  });

  it('lets a scene whose files cannot be checked go as it is', async () => {
    const decisions: string[] = [];
    await act(async () => {
      render(
        <SceneFiles
          path="/shot/a.blend"
          list={async () => Promise.reject('Blender failed')}
          onDecision={(d) => decisions.push(d)}
          onStop={() => {}}
        />,
      );
    });
    expect(screen.getByText('Couldn’t check the scene’s files — the .blend will be sent as it is.')).toBeTruthy();
    expect(decisions).toEqual(['checking', 'clear']);
  });
});
