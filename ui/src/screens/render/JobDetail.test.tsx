import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { JobDetail, secondsLeft } from './JobDetail';
import type { KeptJob } from './keptJobs';

const progress = (uploaded: number, totalChunks = 4) => ({
  state: 'rendering',
  totalChunks,
  uploaded,
  rendering: totalChunks - uploaded,
  failed: 0,
  complete: uploaded === totalChunks,
});

const job = (over: Partial<KeptJob> = {}): KeptJob => ({
  jobId: 'job-1',
  sceneName: 'city.blend',
  scenePath: '/s/city.blend',
  frameStart: 1,
  frameEnd: 120,
  outDir: '/renders/city',
  quoteUsd: 3,
  submittedAt: 0,
  state: 'rendering',
  progress: progress(1),
  framesDownloaded: null,
  missing: null,
  error: null,
  resumeAt: 'rendering',
  ...over,
});

describe('job detail', () => {
  it.each([
    ['one of four chunks done in 10 minutes: 30 minutes left', job(), 600_000, 1800],
    ['nothing done yet: no estimate', job({ progress: progress(0) }), 600_000, null],
    ['all done: none', job({ progress: progress(4) }), 600_000, null],
    ['not polled yet: none', job({ progress: null }), 600_000, null],
  ])('%s', (_, j, now, left) => {
    expect(secondsLeft(j, now)).toBe(left);
  });

  it('lists the chunks with what the record says about failures and reassignments', () => {
    render(
      <JobDetail
        now={600_000}
        job={job({
          chunks: [
            {
              chunkSk: '0000',
              unitStart: 1,
              unitEnd: 30,
              state: 'uploaded',
              sellerId: 's-1',
              attempts: 0,
              leasesLost: 0,
              error: null,
            },
            {
              chunkSk: '0001',
              unitStart: 31,
              unitEnd: 60,
              state: 'assigned',
              sellerId: 's-3',
              attempts: 1,
              leasesLost: 2,
              error: 'frames missing from the upload',
            },
          ],
        })}
      />,
    );
    expect(screen.getByText('2 chunks · about 30m left')).toBeTruthy();
    const items = screen.getAllByRole('listitem').map((li) => li.textContent);
    expect(items[0]).toBe('1–30 uploaded seller s-1');
    expect(items[1]).toBe(
      '31–60 assigned seller s-3 · handed to another seller 2 times · 1 delivery turned down · frames missing from the upload',
    );
  });
});
