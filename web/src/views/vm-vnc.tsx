import { useRef } from "react";
import { useParams } from "react-router";
import { SubPage } from "../components/page";
import { EmptyState, ErrorState } from "../components/states";
import { Skeleton } from "@mantine/core";
import { vncURL } from "../console/sockets";
import { VncConsole } from "../console/VncConsole";
import { useVmVnc } from "../query/consoles";

export default function VmVncView() {
  const name = useParams()["name"] ?? "";
  const page = useRef<HTMLDivElement>(null);
  const q = useVmVnc(name);
  let body;
  if (q.isPending) body = <Skeleton height={320} radius="sm" aria-label="Loading" role="status" />;
  else if (q.isError) body = <ErrorState error={q.error} what="this VM's screen" onRetry={() => void q.refetch()} />;
  else if (q.data.port <= 0 || !q.data.node) body = <EmptyState title="No screen yet" hint="The VM gets its screen when it is first started. Start it, then come back." />;
  else
    body = (
      <VncConsole
        url={vncURL(q.data.node, q.data.port)}
        password={q.data.password}
        label={`Screen of ${name}`}
        onLeave={() => page.current?.querySelector("a")?.focus()}
      />
    );
  return (
    <div ref={page}>
      <SubPage back={`/vms/${encodeURIComponent(name)}`} backLabel={name} title={`Screen of ${name}`} hint="The VM's graphical console.">
        {body}
      </SubPage>
    </div>
  );
}
