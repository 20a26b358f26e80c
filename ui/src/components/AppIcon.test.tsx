import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { AppIcon } from './AppIcon';

describe('app icons', () => {
  it.each([
    ['ssh', 'terminal'],
    ['jupyter', 'notebook'],
    ['vscode', 'editor'],
    ['cursor', 'editor'],
    ['blender', 'stream'],
    ['slicer', 'stream'],
  ])('%s is drawn as a %s, not a letter', (app, kind) => {
    const { container } = render(<AppIcon app={app} />);
    const svg = container.querySelector('svg');
    expect(svg).toHaveAttribute('data-kind', kind);
    expect(container.textContent).toBe('');
  });
});
