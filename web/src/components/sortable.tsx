import { Table, UnstyledButton } from "@mantine/core";
import { ArrowDown, ArrowUp } from "lucide-react";
import type { ReactNode } from "react";
import type { SortDir } from "../forms/accounts";

export interface Sort<K> {
  key: K;
  dir: SortDir;
}

// A column head that sorts the table; a second press turns the order round.
export function SortTh<K extends string>({ k, sort, onSort, children }: { k: K; sort: Sort<K>; onSort: (s: Sort<K>) => void; children: ReactNode }) {
  const active = sort.key === k;
  return (
    <Table.Th aria-sort={active ? (sort.dir === "asc" ? "ascending" : "descending") : "none"}>
      <UnstyledButton
        fw={600}
        fz="sm"
        onClick={() => onSort({ key: k, dir: active && sort.dir === "asc" ? "desc" : "asc" })}
        style={{ display: "inline-flex", alignItems: "center", gap: 4 }}
      >
        {children}
        {active && (sort.dir === "asc" ? <ArrowUp size={12} aria-hidden /> : <ArrowDown size={12} aria-hidden />)}
      </UnstyledButton>
    </Table.Th>
  );
}
