// The administrator's graphs on the dashboard: the fleet's (or one owner's)
// usage from the metrics store and the backups' daily throughput. The
// choices live in the address, so a reload or a shared link shows the same.

import { Box, Card, Group, Loader, Select, SimpleGrid, Skeleton, Stack, Text, TextInput, Title } from "@mantine/core";
import type { UseQueryResult } from "@tanstack/react-query";
import { LineChart, Search } from "lucide-react";
import { lazy, Suspense, useState, type ReactNode } from "react";
import { useSearchParams } from "react-router";
import type { BackupGraphData, BackupGraphType, GraphData, GraphType, TimeRange } from "../api/types";
import { hasPoints, isTimeRange, rangeLabel, rangeSeconds, TIME_RANGES, type UnitSpec } from "../charts/model";
import { ErrorState } from "../components/states";
import { useBackupGraph, useDashboardGraph } from "../query/dashboard";
import { useNodePage } from "../query/fleet";

// The drawing library is only fetched by those who see graphs.
const TimeChart = lazy(() => import("../charts/TimeChart").then((m) => ({ default: m.TimeChart })));

const USAGE: { type: GraphType; title: string; unit: UnitSpec }[] = [
  { type: "cpu", title: "CPU", unit: { unit: "percent", toBase: 1, rate: false } },
  { type: "ram", title: "RAM", unit: { unit: "bytes", toBase: 1024 * 1024, rate: false } },
  { type: "bw", title: "Bandwidth", unit: { unit: "bits", toBase: 1e6, rate: true } },
  { type: "pps", title: "Packets", unit: { unit: "count", toBase: 1, rate: true, noun: "packets" } },
  { type: "disk", title: "Disk throughput", unit: { unit: "bytes", toBase: 1024 * 1024, rate: true } },
  { type: "iops", title: "Disk operations", unit: { unit: "count", toBase: 1, rate: true, noun: "ops" } },
];

const BACKUP: { type: BackupGraphType; title: string; unit: UnitSpec }[] = [
  { type: "backup_bw", title: "Backup throughput", unit: { unit: "bytes", toBase: 1024 * 1024, rate: true } },
  { type: "backup_iops", title: "Backup disk reads", unit: { unit: "count", toBase: 1, rate: false, noun: "IOPS" } },
];

const RANGE_DATA = TIME_RANGES.map((r) => ({ value: r.value, label: r.label }));

export function DashboardGraphs() {
  const [params, setParams] = useSearchParams();
  const time = isTimeRange(params.get("time")) ? (params.get("time") as TimeRange) : "24h";
  const backupTime = isTimeRange(params.get("backup_time")) ? (params.get("backup_time") as TimeRange) : "30d";
  const owner = params.get("owner") ?? "";
  const node = params.get("backup_node") ?? "";
  const [typedOwner, setTypedOwner] = useState(owner);
  const nodes = useNodePage({ limit: 200, offset: 0, search: "" });

  const set = (k: string, v: string) =>
    setParams(
      (cur) => {
        const n = new URLSearchParams(cur);
        if (v === "") n.delete(k);
        else n.set(k, v);
        return n;
      },
      { replace: true },
    );

  const rangeSelect = (label: string, key: string, value: TimeRange, byDefault: TimeRange) => (
    <Select label={label} data={RANGE_DATA} value={value} onChange={(v) => set(key, v && v !== byDefault ? v : "")} allowDeselect={false} w={160} />
  );

  return (
    <Stack gap="lg">
      <GraphSection
        title="Usage"
        controls={
          <>
            <form
              onSubmit={(e) => {
                e.preventDefault();
                set("owner", typedOwner.trim());
              }}
            >
              <TextInput
                label="Owner"
                placeholder="All accounts"
                leftSection={<Search size={14} aria-hidden />}
                value={typedOwner}
                onChange={(e) => setTypedOwner(e.currentTarget.value)}
                w={180}
              />
            </form>
            {rangeSelect("Time range", "time", time, "24h")}
          </>
        }
      >
        {USAGE.map((g) => (
          <UsageGraph key={g.type} {...g} time={time} owner={owner} />
        ))}
      </GraphSection>
      <GraphSection
        title="Backups"
        controls={
          <>
            <Select
              label="Node"
              placeholder="All nodes"
              data={(nodes.data?.rows ?? []).map((r) => r.hostname)}
              value={node || null}
              onChange={(v) => set("backup_node", v ?? "")}
              clearable
              searchable
              w={180}
            />
            {rangeSelect("Backup time range", "backup_time", backupTime, "30d")}
          </>
        }
      >
        {BACKUP.map((g) => (
          <BackupGraph key={g.type} {...g} time={backupTime} node={node} />
        ))}
      </GraphSection>
    </Stack>
  );
}

function GraphSection({ title, controls, children }: { title: string; controls: ReactNode; children: ReactNode }) {
  return (
    <Stack gap="sm">
      <Group justify="space-between" align="flex-end" wrap="wrap">
        <Title order={2} size="h4">
          {title}
        </Title>
        <Group gap="xs" align="flex-end" wrap="wrap">
          {controls}
        </Group>
      </Group>
      <SimpleGrid cols={{ base: 1, lg: 2 }} spacing="md">
        {children}
      </SimpleGrid>
    </Stack>
  );
}

function UsageGraph({ type, title, unit, time, owner }: { type: GraphType; title: string; unit: UnitSpec; time: TimeRange; owner: string }) {
  const q = useDashboardGraph({ type, time, owner });
  return <GraphCard title={title} unit={unit} q={q} empty={owner ? `${owner}'s machines reported nothing in this range.` : "Nodes report their usage every five minutes once they are set up."} />;
}

function BackupGraph({ type, title, unit, time, node }: { type: BackupGraphType; title: string; unit: UnitSpec; time: TimeRange; node: string }) {
  const q = useBackupGraph({ type, time, node });
  return <GraphCard title={title} unit={unit} q={q} empty={node ? `No backup ran on ${node} in this range.` : "Backups record their throughput each day they run."} />;
}

export function GraphCard({ title, unit, q, empty }: { title: string; unit: UnitSpec; q: UseQueryResult<GraphData | BackupGraphData>; empty: string }) {
  const headingId = `graph-${title.toLowerCase().replace(/\W+/g, "-")}`;
  const d = q.data;
  // The window ends when the answer was made; the answer names its range.
  const range: TimeRange = d && isTimeRange(d.time_range) ? d.time_range : "24h";
  const to = Math.floor(q.dataUpdatedAt / 1000);
  return (
    <Card withBorder padding="md" radius="md" component="section" aria-labelledby={headingId} data-testid={`graph-${title}`}>
      <Group justify="space-between" mb={4} wrap="nowrap">
        <Title order={3} size="h6" id={headingId}>
          {title}
        </Title>
        {q.isFetching && q.isPlaceholderData && <Loader size="xs" aria-label={`Loading the ${title} graph`} />}
      </Group>
      {q.isPending ? (
        <GraphSkeleton title={title} />
      ) : q.isError && !d ? (
        <ErrorState error={q.error} what={`the ${title} graph`} onRetry={() => void q.refetch()} />
      ) : !d || !hasPoints(d.series) ? (
        <Box py="xl" ta="center" data-testid="graph-empty">
          <LineChart size={22} aria-hidden opacity={0.5} />
          <Text size="sm" fw={500}>
            No measurements in the {rangeLabel(range).toLowerCase()}
          </Text>
          <Text size="xs" c="dimmed">
            {empty}
          </Text>
        </Box>
      ) : (
        <Suspense fallback={<GraphSkeleton title={title} />}>
          <TimeChart title={title} series={d.series} unit={unit} from={to - rangeSeconds(range)} to={to} key={range} />
        </Suspense>
      )}
    </Card>
  );
}

function GraphSkeleton({ title }: { title: string }) {
  return (
    <Stack gap={6} role="status" aria-busy="true" aria-label={`Loading the ${title} graph`}>
      <Skeleton height={14} width="40%" />
      <Skeleton height={200} />
    </Stack>
  );
}
