import { createContext, useContext, useMemo, type ReactNode } from 'react';
import { invoke, isDesktop } from '../../bridge';
import { API_BASE } from '../../config';

// Planning of AI work: the native planners inside the program, a fixed demo
// market in a plain browser.

export type AiPlan = Record<string, unknown>;

export interface AiService {
  planBatch(input: Record<string, unknown>): Promise<AiPlan>;
  planFinetune(input: Record<string, unknown>): Promise<AiPlan>;
  quoteNotebook(input: Record<string, unknown>): Promise<AiPlan>;
}

interface DemoSeller {
  id: string;
  gpu: string;
  benchmark: number;
  perHr: number;
  reputation: number;
}

const DEMO_SELLERS: DemoSeller[] = [
  { id: 'seller-06', gpu: 'NVIDIA GeForce RTX 5090', benchmark: 135, perHr: 0.3, reputation: 0.95 },
  { id: 'seller-01', gpu: 'NVIDIA GeForce RTX 4090', benchmark: 100, perHr: 0.2, reputation: 0.98 },
  { id: 'seller-02', gpu: 'NVIDIA GeForce RTX 4080 Super', benchmark: 82, perHr: 0.15, reputation: 0.91 },
  { id: 'seller-03', gpu: 'NVIDIA GeForce RTX 4070', benchmark: 62, perHr: 0.1, reputation: 0.85 },
];
const BUYER_MARKUP = 1.4375;

export const DISPATCH_WS_URL = `wss://${new URL(API_BASE).host}/prod`;

const seconds = (work: number, benchmark: number) => (16 * work * 100) / benchmark;

function chunkCost(seller: DemoSeller, work: number) {
  const estSeconds = seconds(work, seller.benchmark);
  const earnings = (seller.perHr * estSeconds) / 3600;
  return { estSeconds, earnings, buyerCost: earnings * BUYER_MARKUP };
}

function planOf(
  task: string,
  budget: number,
  chunks: { chunkId: string; unitStart: number; unitEnd: number; seller: DemoSeller; work: number }[],
): AiPlan {
  const rows = chunks.map((c) => ({ ...c, ...chunkCost(c.seller, c.work) }));
  const buyerTotal = rows.reduce((sum, r) => sum + r.buyerCost, 0);
  const sellerEarningsTotal = rows.reduce((sum, r) => sum + r.earnings, 0);
  return {
    task,
    buyerTotal,
    sellerEarningsTotal,
    platformTake: buyerTotal - sellerEarningsTotal,
    estFinishSeconds: Math.max(0, ...rows.map((r) => r.estSeconds)),
    chunkCount: rows.length,
    unassigned: 0,
    withinBudget: buyerTotal <= budget,
    chunks: rows.map((r) => ({
      chunkId: r.chunkId,
      unitStart: r.unitStart,
      unitEnd: r.unitEnd,
      units: r.unitEnd - r.unitStart + 1,
      sellerGpu: r.seller.gpu,
      buyerCost: r.buyerCost,
      estSeconds: r.estSeconds,
    })),
  };
}

export const demoAiService: AiService = {
  async planBatch(input) {
    const unitCount = Math.max(0, Number(input.unitCount) || 0);
    const costPerUnit = Number(input.costPerUnit) || 0;
    const parts = Math.max(1, Math.min(unitCount, 4));
    const base = Math.floor(unitCount / parts);
    const extra = unitCount % parts;
    let next = 1;
    const chunks = Array.from({ length: parts }, (_, i) => {
      const units = base + (i < extra ? 1 : 0);
      const unitStart = next;
      next += units;
      return {
        chunkId: `ai-c${i}`,
        unitStart,
        unitEnd: unitStart + units - 1,
        seller: DEMO_SELLERS[i],
        work: costPerUnit * units,
      };
    });
    return planOf(String(input.task ?? ''), Number(input.budgetTotal), chunks);
  },
  async planFinetune(input) {
    const steps = Number(input.steps) || 0;
    return planOf('finetune', Number(input.budgetTotal), [
      { chunkId: 'lora-0', unitStart: 1, unitEnd: 1, seller: DEMO_SELLERS[0], work: steps / 4 },
    ]);
  },
  async quoteNotebook(input) {
    const seller = DEMO_SELLERS.reduce((best, s) => (s.reputation > best.reputation ? s : best));
    const hours = Number(input.hours) || 0;
    const hourlyBuyer = seller.perHr * BUYER_MARKUP;
    const sessionId = `nb-${Date.now()}`;
    return {
      sellerGpu: seller.gpu,
      hourlyBuyer,
      totalBuyer: hourlyBuyer * hours,
      hours,
      connectCommand: `python buyer_connect.py --session ${sessionId} --ws ${DISPATCH_WS_URL} --token <YOUR_LOGIN_TOKEN>`,
      available: true,
      sessionId,
      wsUrl: DISPATCH_WS_URL,
      sellerId: seller.id,
    };
  },
};

const nativeAiService: AiService = {
  planBatch: (input) => invoke<AiPlan>('plan_batch_ai', { input }),
  planFinetune: (input) => invoke<AiPlan>('plan_finetune', { input }),
  quoteNotebook: (input) => invoke<AiPlan>('quote_notebook', { input }),
};

const AiServiceContext = createContext<AiService>(demoAiService);

export function AiServiceProvider({ children }: { children: ReactNode }) {
  const desktop = isDesktop();
  const value = useMemo(() => (desktop ? nativeAiService : demoAiService), [desktop]);
  return <AiServiceContext.Provider value={value}>{children}</AiServiceContext.Provider>;
}

export function useAiService(): AiService {
  return useContext(AiServiceContext);
}
