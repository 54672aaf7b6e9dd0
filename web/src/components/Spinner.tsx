export function Spinner({ size = "md", label }: { size?: "sm" | "md"; label?: string }) {
  const className = `spinner spinner--${size}`;
  if (label) return <span className={className} role="status" aria-label={label} />;
  return <span className={className} aria-hidden="true" />;
}
