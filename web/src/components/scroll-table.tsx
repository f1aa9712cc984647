import { Table } from "@mantine/core";
import type { ReactNode } from "react";

// A wide table that scrolls sideways on a narrow screen. The scrolling part
// takes focus, so the keyboard can scroll it even where no cell holds a
// control.
export function ScrollTable({ label, minWidth, children }: { label: string; minWidth: number; children: ReactNode }) {
  return (
    <Table.ScrollContainer minWidth={minWidth} scrollAreaProps={{ viewportProps: { tabIndex: 0, role: "region", "aria-label": label } }}>
      {children}
    </Table.ScrollContainer>
  );
}
