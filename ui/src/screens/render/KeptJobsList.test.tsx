import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { KeptJobsList } from './KeptJobsList';
import type { KeptJob } from './keptJobs';

const jobs = (n: number): KeptJob[] =>
  Array.from({ length: n }, (_, i) => ({
    jobId: `job-${i}`,
    sceneName: `scene-${i}.blend`,
    scenePath: `/s/scene-${i}.blend`,
    frameStart: 1,
    frameEnd: 2,
    outDir: '/o',
    quoteUsd: 1,
    submittedAt: i,
    state: 'failed',
    progress: null,
    framesDownloaded: null,
    missing: null,
    error: 'x',
    resumeAt: 'rendering',
  }));

describe('Your renders list', () => {
  it('shows a long history a page at a time, newest first, and always the job a notice names', () => {
    const { rerender } = render(<KeptJobsList jobs={jobs(60)} onResume={() => {}} />);
    const ids = () => [...document.querySelectorAll('.kept-job')].map((r) => r.getAttribute('data-job'));
    expect(ids()).toHaveLength(25);
    expect(ids()[0]).toBe('job-59');
    fireEvent.click(screen.getByRole('button', { name: 'Show 25 more of 60' }));
    fireEvent.click(screen.getByRole('button', { name: 'Show 10 more of 60' }));
    expect(ids()).toHaveLength(60);
    expect(screen.queryByRole('button', { name: /more of/ })).not.toBeInTheDocument();

    rerender(<KeptJobsList key="again" jobs={jobs(60)} onResume={() => {}} selected="job-3" />);
    expect(ids()).toHaveLength(57);
    expect(document.querySelector('[aria-current]')).toHaveAttribute('data-job', 'job-3');
  });
});
