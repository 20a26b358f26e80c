import { useEffect, useRef } from 'react';
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { usd } from '../../lib/money';
import type { EarningsDay } from './earningsDays';

// The page's own colours (styles.css): the canvas cannot read CSS variables.
const ACCENT = '#7cf0c5';
const ACCENT_2 = '#59b8ff';
const MUTED = '#98a0b3';
const LINE = '#262c3b';
const HEIGHT = 180;
const FALLBACK_WIDTH = 560;

function dayLabel(d: Date): string {
  return d.toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
}

/** The summary a screen reader hears for the chart as a whole. */
export function chartSummary(days: EarningsDay[]): string {
  const frames = days.reduce((n, d) => n + d.frames, 0);
  // Summed again in millionths, like the days themselves.
  const earned = days.reduce((n, d) => n + Math.round(d.earned * 1_000_000), 0) / 1_000_000;
  const worked = days.filter((d) => d.chunks > 0).length;
  return `Last ${days.length} days: ${frames} ${frames === 1 ? 'frame' : 'frames'}, ${usd(earned)} earned, on ${worked} ${worked === 1 ? 'day' : 'days'}`;
}

function options(width: number): uPlot.Options {
  const axis = { stroke: MUTED, grid: { stroke: LINE, width: 1 }, ticks: { stroke: LINE, width: 1 } };
  return {
    width,
    height: HEIGHT,
    // The key is the page's own, under the chart; the day's figures are in the table.
    legend: { show: false },
    cursor: { drag: { x: false, y: false } },
    scales: {
      // Half a day either side, so the first and last days' bars are whole.
      x: { time: true, range: (_u, min, max) => [min - 43_200, max + 43_200] },
      frames: { range: (_u, _min, max) => [0, Math.max(1, max)] },
      usd: { range: (_u, _min, max) => [0, Math.max(0.01, max)] },
    },
    axes: [
      axis,
      { ...axis, scale: 'frames', values: (_u, ticks) => ticks.map((t) => (Number.isInteger(t) ? String(t) : '')) },
      { ...axis, scale: 'usd', side: 1, grid: { show: false }, values: (_u, ticks) => ticks.map((t) => usd(t)) },
    ],
    series: [
      { value: (_u, v) => (v == null ? '' : dayLabel(new Date(v * 1000))) },
      {
        label: 'Frames',
        scale: 'frames',
        stroke: ACCENT_2,
        fill: `${ACCENT_2}55`,
        paths: uPlot.paths.bars?.({ size: [0.6, 24] }),
        points: { show: false },
      },
      {
        label: 'Earned',
        scale: 'usd',
        stroke: ACCENT,
        width: 2,
        value: (_u, v) => (v == null ? '' : usd(v)),
      },
    ],
  };
}

/** The last days' frames (bars) and earnings (line), with the same figures as a table for screen readers. */
export function EarningsChart({ days }: { days: EarningsDay[] }) {
  const holder = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const el = holder.current;
    if (!el) return;
    const data: uPlot.AlignedData = [
      days.map((d) => Math.floor(d.start.getTime() / 1000)),
      days.map((d) => d.frames),
      days.map((d) => d.earned),
    ];
    const plot = new uPlot(options(el.clientWidth || FALLBACK_WIDTH), data, el);
    const fit = () => plot.setSize({ width: el.clientWidth || FALLBACK_WIDTH, height: HEIGHT });
    window.addEventListener('resize', fit);
    return () => {
      window.removeEventListener('resize', fit);
      plot.destroy();
    };
  }, [days]);

  return (
    <figure className="hosting-chart" aria-label={chartSummary(days)}>
      <figcaption className="eyebrow">Last {days.length} days</figcaption>
      <div ref={holder} aria-hidden="true" />
      <p className="hosting-chart-key" aria-hidden="true">
        <span className="hosting-chart-frames">Frames</span>
        <span className="hosting-chart-earned">Earned</span>
      </p>
      <table className="visually-hidden">
        <caption>Frames and earnings a day</caption>
        <thead>
          <tr>
            <th scope="col">Day</th>
            <th scope="col">Frames</th>
            <th scope="col">Earned</th>
          </tr>
        </thead>
        <tbody>
          {days.map((d) => (
            <tr key={d.start.getTime()}>
              <th scope="row">{dayLabel(d.start)}</th>
              <td>{d.frames}</td>
              <td>{usd(d.earned)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </figure>
  );
}
