/** The page's own logo: three slanted strokes on a 24-unit grid. */
export function VelkaroLogo({ size = 24, className }: { size?: number; className?: string }) {
  return (
    <svg
      className={["velkaro-icon", "velkaro-icon-velkaro-logo", className].filter(Boolean).join(" ")}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={2}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      <path d="M4 19 9 5" />
      <path d="M10 19l5-14" />
      <path d="M16 19l5-14" />
    </svg>
  );
}
