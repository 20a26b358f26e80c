// The screens' fixed wording, character for character: a typographic apostrophe, dash or ellipsis
// where the product's wording has a plain one (or the other way round) fails here, wherever in the
// screens it crept in.
import { describe, expect, it } from 'vitest';

const WORDING = [
  // Frame and sign-in
  "Sign-in didn't complete. Please try Continue with Google again.",
  // Host screen
  "Here's what your machine can do.",
  'Couldn’t read your hardware.',
  "I'm interested in sharing",
  "You're on the list",
  "Couldn't record interest.",
  'Thanks — we’ll email you the moment GPU sharing opens. You’ll be able to earn while your machine sits idle.',
  '. It’s not open in this release yet. Tap below to tell us you’re interested — we’ll let you know the moment it’s live.',
  'We’ll be in touch when payouts open.',
  " GPUs can't run the render path yet.",
  // Render screen
  'Drop a Blender or Unreal file. We read the frames, resolution, samples and shots straight from it, split it across sellers, and price it — you don’t type a thing.',
  'Blender isn’t installed',
  'Only two things we can’t read',
  "Couldn't read this .blend — it may be from a newer Blender or corrupted.",
  "Couldn't check your balance — open Billing to add credits.",
  "couldn't dispatch the job",
  // Session panel
  "Couldn't connect",
  "Couldn't start the session.",
  "Couldn't attach.",
  "Couldn't open JupyterLab.",
  "Couldn't start the experimental CUDA client.",
  "Secure SSH couldn't be set up for this GPU (the tunnel service was slow to respond). JupyterLab still works — or end this session and connect again to retry SSH.",
  'No GPU free right now — try again shortly.',
  'Renting the GPU…',
  'Booting the GPU… (~1–2 min)',
  'Still booting — a cold host is pulling the image. Hang tight…',
  'The GPU release was not confirmed. Retry to avoid continued billing.',
  // Workstation panel
  "Couldn't start the workstation.",
  "Couldn't open the desktop.",
  "The GPU desktop didn't come online in time. The rental was released — try again.",
  'Booting the GPU desktop… (~1–2 min)',
  // Play screen
  "Couldn't start the game.",
  "Couldn't open the game stream.",
  "The game didn't come online in time. The GPU was released — try again.",
  'Vorov Ovev isn’t enabled on this build yet. Check back soon.',
  'No Vorov Ovev GPU free right now — try again shortly.',
  'Booting the GPU + starting the stream… (~1–3 min)',
  // Billing, earnings and sessions
  "Couldn't load your balance.",
  "Couldn't open secure checkout.",
  'We’re adding your credits.',
  ' isn’t a strong earner yet — ',
  'Every GPU session you’ve run — live or finished — and what each one cost. Reattach to a running session anytime; it keeps going while you work elsewhere.',
];

const files = import.meta.glob<string>(['./**/*.{ts,tsx}', '!./**/*.test.{ts,tsx}', '!./test/**'], {
  query: '?raw',
  import: 'default',
  eager: true,
});

/** The screens' text as shown: escapes decoded, JSX line breaks read as the blank they render. */
const shown = Object.values(files)
  .map((source) =>
    source
      .replace(/\\u([0-9a-fA-F]{4})/g, (_m, hex: string) => String.fromCharCode(parseInt(hex, 16)))
      .replace(/\\(['"`])/g, '$1')
      .replace(/\s*\n\s*/g, ' '),
  )
  .join('\n');

/** Reads typographic and plain punctuation alike, to find a text whatever its spelling. */
const plain = (text: string) => text.replace(/[’‘]/g, "'").replace(/…/g, '...').replace(/[—–]/g, '-');

function count(haystack: string, needle: string): number {
  let n = 0;
  for (let at = haystack.indexOf(needle); at >= 0; at = haystack.indexOf(needle, at + 1)) n++;
  return n;
}

describe('the screens show their fixed wording exactly', () => {
  it.each(WORDING)('%s', (text) => {
    const exact = count(shown, text);
    expect(exact, 'not shown anywhere as written').toBeGreaterThan(0);
    // Every spelling of it must be this one.
    expect(count(plain(shown), plain(text)), 'also shown with other punctuation').toBe(exact);
  });
});
