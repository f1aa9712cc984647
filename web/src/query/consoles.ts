import { useQuery } from "@tanstack/react-query";
import { api } from "../api/client";
import { keys } from "./keys";

// Read once per visit: a new answer (the password changes when the VM is
// started again) would restart the open console.
export const useVmVnc = (name: string) =>
  useQuery({ queryKey: keys.vmVnc(name), queryFn: ({ signal }) => api.vmVnc(name, signal), staleTime: Infinity, gcTime: 0, refetchOnWindowFocus: false });
