import { fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { installBridge } from '../../test/fakes';
import { FrameStrip, framesToShow } from './FrameStrip';
import type { KeptJob } from './keptJobs';

const job = (over: Partial<KeptJob> = {}): KeptJob => ({
  jobId: 'job-1',
  sceneName: 'city.blend',
  scenePath: '/s/city.blend',
  frameStart: 1,
  frameEnd: 20,
  outDir: '/renders/city',
  quoteUsd: 3,
  submittedAt: 0,
  state: 'done',
  progress: null,
  framesDownloaded: 19,
  missing: [18],
  error: null,
  resumeAt: 'rendering',
  ...over,
});

afterEach(() => {
  delete (window as { velotrix?: unknown }).velotrix;
});

describe('frame strip', () => {
  it.each([
    ['a done job: the last twelve, latest first', job(), null, [20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9]],
    ['a download under way: what has arrived', job({ state: 'downloading' }), 3, [3, 2, 1]],
    ['a download that has not begun', job({ state: 'downloading' }), 0, []],
    ['a job of fewer frames', job({ frameStart: 5, frameEnd: 7 }), null, [7, 6, 5]],
    [
      'a job rendering: the frames home so far, latest first',
      job({ state: 'rendering', home: [3, 1, 7].map((frame) => ({ frame, bytes: 400 })) }),
      null,
      [7, 3, 1],
    ],
    ['a job rendering with nothing home yet', job({ state: 'rendering' }), null, []],
  ])('%s', (_, j, fetched, frames) => {
    expect(framesToShow(j, fetched)).toEqual(frames);
  });

  it('shows frames from the folder, missing ones as numbered gaps, and one at full size on click', async () => {
    const shell = installBridge({ shell: async (name) => (name === 'frames.folder' ? '/frames/0/' : null) });
    render(<FrameStrip job={job({ frameStart: 17, frameEnd: 20 })} />);

    expect(await screen.findByAltText('Frame 20')).toHaveAttribute('src', '/frames/0/frame_0020.png');
    expect(shell.bridge.shell).toHaveBeenCalledWith('frames.folder', { path: '/renders/city' });
    expect(screen.getByTitle('Frame 18 is missing')).toHaveTextContent('18');
    fireEvent.error(screen.getByAltText('Frame 17'));
    expect(screen.getByTitle('Frame 17 is missing')).toBeInTheDocument();

    fireEvent.click(screen.getByTitle('Frame 19'));
    expect(screen.getByRole('dialog', { name: 'Frame 19' })).toContainElement(
      screen.getByAltText('Frame 19 at full size'),
    );
    fireEvent.click(screen.getByRole('dialog'));
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
  });

  it('the full-size frame says which it is and closes with its button or Escape', async () => {
    installBridge({ shell: async (name) => (name === 'frames.folder' ? '/frames/0/' : null) });
    render(<FrameStrip job={job({ frameStart: 19, frameEnd: 20, missing: [] })} />);
    fireEvent.click(await screen.findByTitle('Frame 20'));
    const dialog = screen.getByRole('dialog', { name: 'Frame 20' });
    expect(dialog).toHaveTextContent('Frame 20');
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    fireEvent.click(screen.getByTitle('Frame 19'));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
  });

  it('shows nothing in a plain browser', () => {
    const { container } = render(<FrameStrip job={job()} />);
    expect(container).toBeEmptyDOMElement();
  });
});
