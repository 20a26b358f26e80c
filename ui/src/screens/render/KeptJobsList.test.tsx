import { render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it } from 'vitest';
import { installBridge } from '../../test/fakes';
import { KeptJobsList } from './KeptJobsList';
import { keptJobs, type KeptJob } from './keptJobs';

const job = (over: Partial<KeptJob> = {}): KeptJob => ({
  jobId: 'job-1',
  sceneName: 'city.blend',
  scenePath: '/s/city.blend',
  frameStart: 1,
  frameEnd: 4,
  outDir: '/renders/city',
  quoteUsd: 3,
  submittedAt: 0,
  state: 'rendering',
  progress: null,
  framesDownloaded: null,
  missing: null,
  error: null,
  resumeAt: 'rendering',
  ...over,
});

afterEach(() => {
  delete (window as { velotrix?: unknown }).velotrix;
  keptJobs.clear();
});

function show(kept: KeptJob) {
  keptJobs.adopt(JSON.stringify([kept]));
  return render(<KeptJobsList jobs={keptJobs.list()} onResume={() => {}} />);
}

describe('removing a kept job', () => {
  it.each([
    [
      'rendering',
      job(),
      'Remove city.blend from Your renders? It goes on rendering at the marketplace and is charged, but its frames will not be brought home.',
    ],
    [
      'bringing frames home',
      job({ state: 'downloading' }),
      'Remove city.blend from Your renders? It is rendered and charged, but its frames will not be brought home.',
    ],
    [
      'failed while rendering',
      job({ state: 'failed', error: 'poll: 502 Bad Gateway' }),
      'Remove city.blend from Your renders? It goes on rendering at the marketplace and is charged, but its frames will not be brought home.',
    ],
  ])('asks first while %s, and keeps the job when the answer is no', async (_name, kept, question) => {
    let answer = false;
    const { bridge } = installBridge({ shell: async () => answer });
    show(kept);
    await userEvent.click(screen.getByRole('button', { name: 'Remove' }));
    expect(bridge.shell).toHaveBeenCalledWith('dialog.confirm', { message: question });
    expect(keptJobs.get('job-1')).toBeDefined();

    answer = true;
    await userEvent.click(screen.getByRole('button', { name: 'Remove' }));
    await waitFor(() => expect(keptJobs.get('job-1')).toBeUndefined());
  });

  it('removes a finished job without asking', async () => {
    const { bridge } = installBridge({ shell: async () => true });
    show(job({ state: 'done', framesDownloaded: 4, missing: [] }));
    await userEvent.click(screen.getByRole('button', { name: 'Remove' }));
    await waitFor(() => expect(keptJobs.get('job-1')).toBeUndefined());
    expect(bridge.shell).not.toHaveBeenCalledWith('dialog.confirm', expect.anything());
  });

  it('tells two jobs of one scene apart by when they were sent, their frames and their cost', () => {
    keptJobs.adopt(
      JSON.stringify([
        job({ jobId: 'a', submittedAt: Date.UTC(2026, 4, 1, 9), quoteUsd: 0.0008 }),
        job({ jobId: 'b', submittedAt: Date.UTC(2026, 4, 2, 9), frameEnd: 48, quoteUsd: 2.5 }),
      ]),
    );
    render(<KeptJobsList jobs={keptJobs.list()} onResume={() => {}} />);
    const rows = screen.getAllByRole('listitem');
    expect(rows[0]).toHaveTextContent(/May 2.*frames 1–48 · \$2\.50/);
    expect(rows[1]).toHaveTextContent(/May 1.*frames 1–4 · \$0\.0008/);
  });
});
