export function Logo({ size = 28 }: { size?: number }) {
  return (
    <svg className="logo" width={size} height={size} viewBox="0 0 32 32" aria-hidden="true">
      <rect x="5" y="7" width="6" height="18" rx="1.5" fill="var(--accent)" />
      <rect x="13" y="11" width="6" height="14" rx="1.5" fill="var(--accent-2)" />
      <rect x="21" y="15" width="6" height="10" rx="1.5" fill="var(--accent-3)" />
    </svg>
  );
}

export function Brand() {
  return (
    <div className="brand">
      <Logo />
      <span className="brand-name">Velotrix</span>
    </div>
  );
}
