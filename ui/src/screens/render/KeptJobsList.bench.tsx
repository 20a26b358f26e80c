// "Your renders" with a kept-jobs file of 1,000 jobs: reading the stored list and rendering it.
import { cleanup, render } from '@testing-library/react';
import { bench, describe } from 'vitest';
import { JobKeeper, type KeptJob } from './keptJobs';
import { KeptJobsList } from './KeptJobsList';

const states = ['rendering', 'downloading', 'done', 'failed'] as const;
const stored = JSON.stringify(
  Array.from({ length: 1000 }, (_, i): KeptJob => ({
    jobId: `job-${i}`,
    sceneName: `scene-${i}.blend`,
    scenePath: `/scenes/scene-${i}.blend`,
    frameStart: 1,
    frameEnd: 240,
    outDir: `/renders/scene-${i}`,
    quoteUsd: 12.5,
    submittedAt: 1_700_000_000_000 + i * 1000,
    state: states[i % 4],
    progress: { state: 'rendering', totalChunks: 8, uploaded: 3, rendering: 5, failed: 0, complete: false },
    framesDownloaded: 238,
    missing: [7, 9],
    error: i % 4 === 3 ? '/jobs/x -> 502 Bad Gateway: {}' : null,
    resumeAt: 'rendering',
  })),
);

describe('kept jobs list', () => {
  bench('read 1,000 stored jobs and render the list', () => {
    const keeper = new JobKeeper({ getItem: () => stored, setItem: () => {}, removeItem: () => {} });
    render(<KeptJobsList jobs={keeper.list()} onResume={() => {}} />);
    cleanup();
  });
});
