// A row of buttons of which one is on, announced as a group of radio buttons.
export interface SegmentedOption<V extends string> {
  value: V;
  label: string;
}

export function Segmented<V extends string>({ label, options, value, disabled, onPick }: { label: string; options: readonly SegmentedOption<V>[]; value: V | undefined; disabled: boolean; onPick: (v: V) => void }) {
  return (
    <div class="segmented" role="radiogroup" aria-label={label}>
      {options.map((o) => (
        <button key={o.value} role="radio" aria-checked={value === o.value} class={value === o.value ? 'on' : ''} disabled={disabled} onClick={() => onPick(o.value)}>
          {o.label}
        </button>
      ))}
    </div>
  );
}
