export function Spinner({ size = 16, label }: { size?: number; label?: string }) {
  return (
    <span
      className="spinner"
      style={{ width: size, height: size }}
      role={label ? 'status' : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : true}
    />
  );
}

export function CentredSpinner() {
  return (
    <div className="centred">
      <Spinner size={28} label="Loading" />
    </div>
  );
}
