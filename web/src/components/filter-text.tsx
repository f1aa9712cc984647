import { TextInput } from "@mantine/core";
import { useState } from "react";

// A text filter of a list: applied on Enter or when the field is left, so
// the list is not asked again for every key.
export function FilterText({ label, value, onCommit, width = 150 }: { label: string; value: string; onCommit: (v: string) => void; width?: number }) {
  const [typed, setTyped] = useState(value);
  return (
    <TextInput
      aria-label={`${label} filter`}
      placeholder={label}
      value={typed}
      onChange={(e) => setTyped(e.currentTarget.value)}
      onBlur={() => typed.trim() !== value && onCommit(typed.trim())}
      onKeyDown={(e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          onCommit(typed.trim());
        }
      }}
      w={width}
    />
  );
}
