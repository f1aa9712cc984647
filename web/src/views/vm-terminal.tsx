import { useRef } from "react";
import { useParams } from "react-router";
import { SubPage } from "../components/page";
import { openVmConsole } from "../console/sockets";
import { Terminal } from "../console/Terminal";

export default function VmTerminalView() {
  const name = useParams()["name"] ?? "";
  const page = useRef<HTMLDivElement>(null);
  return (
    <div ref={page}>
      <SubPage back={`/vms/${encodeURIComponent(name)}`} backLabel={name} title={`Terminal of ${name}`} hint="The VM's serial console.">
        <Terminal key={name} open={() => openVmConsole(name)} label={`Serial console of ${name}`} onLeave={() => page.current?.querySelector("a")?.focus()} />
      </SubPage>
    </div>
  );
}
