export interface Chip {
  value: string;
  label: string;
  count?: number;
}

export function ChipGroup({
  label,
  chips,
  value,
  onChange,
}: {
  label: string;
  chips: Chip[];
  value: string;
  onChange: (value: string) => void;
}) {
  return (
    <div className="chip-group" role="group" aria-label={label}>
      {chips.map((chip) => (
        <button
          key={chip.value}
          type="button"
          className="chip"
          aria-pressed={chip.value === value}
          onClick={() => onChange(chip.value)}
        >
          {chip.label}
          {chip.count !== undefined ? <span className="chip__count">{chip.count}</span> : null}
        </button>
      ))}
    </div>
  );
}
