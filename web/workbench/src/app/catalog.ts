import type { TaskModeId } from '../bridge';

/** A themed workbench: a ready task setup the user starts from. */
export interface Workbench {
  id: string;
  name: string;
  group: string;
  description: string;
  mode: TaskModeId;
  prompt: string;
  /** A name of ui-icons. */
  icon: string;
}

export const WORKBENCHES: Workbench[] = [
  { id: 'writer', group: '写作', name: '文案工坊', icon: 'pen', mode: 'freeform', description: '广告语、推文、产品文案一站完成', prompt: '为我的产品写三版不同风格的宣传文案：' },
  { id: 'novel', group: '写作', name: '小说创作', icon: 'book', mode: 'freeform', description: '从大纲到章节，陪你写完一个故事', prompt: '帮我构思一个短篇小说的大纲，题材是：' },
  { id: 'translate', group: '写作', name: '翻译润色', icon: 'globe', mode: 'freeform', description: '中英互译并保留语气与术语', prompt: '把下面的文字翻译成地道的英文，并保持原有语气：' },
  { id: 'resume', group: '写作', name: '简历优化', icon: 'resume', mode: 'freeform', description: '按岗位要求重写简历亮点', prompt: '根据这个岗位描述优化我的简历：' },
  { id: 'poster', group: '设计', name: '海报设计', icon: 'poster', mode: 'image', description: '活动、节日、促销海报', prompt: '设计一张活动海报，主题是：' },
  { id: 'illustration', group: '设计', name: '插画绘制', icon: 'palette', mode: 'image', description: '多种画风的原创插画', prompt: '画一幅插画，内容是：' },
  { id: 'logo', group: '设计', name: '标志设计', icon: 'diamond', mode: 'image', description: '品牌标志与配色方案', prompt: '为我的品牌设计一个标志，品牌名和调性是：' },
  { id: 'ecommerce', group: '设计', name: '电商主图', icon: 'bag', mode: 'image', description: '白底图、场景图、卖点图', prompt: '为这件商品做一套电商主图：' },
  { id: 'shorts', group: '视频', name: '短视频脚本', icon: 'clapper', mode: 'video', description: '分镜、台词与拍摄建议', prompt: '为这个主题写一个 30 秒短视频分镜脚本：' },
  { id: 'motion', group: '视频', name: '动态画面', icon: 'film', mode: 'video', description: '文字生成短视频片段', prompt: '生成一段短视频，画面是：' },
  { id: 'report', group: '办公', name: '汇报演示', icon: 'chart', mode: 'slides', description: '周报、季报、项目复盘演示稿', prompt: '根据这些要点做一份汇报演示稿：' },
  { id: 'teaching', group: '办公', name: '课件制作', icon: 'school', mode: 'slides', description: '图文并茂的教学课件', prompt: '做一份课件，课程主题是：' },
  { id: 'minutes', group: '办公', name: '会议纪要', icon: 'note', mode: 'freeform', description: '从记录整理出结论与待办', prompt: '把这段会议记录整理成纪要，列出结论和待办：' },
  { id: 'landing', group: '网站', name: '落地页', icon: 'rocket', mode: 'website', description: '产品介绍与转化页面', prompt: '为这个产品做一个落地页：' },
  { id: 'portfolio', group: '网站', name: '作品集网站', icon: 'folder', mode: 'website', description: '展示作品的个人主页', prompt: '做一个个人作品集网站，我的方向是：' },
  { id: 'minigame', group: '网站', name: '网页小游戏', icon: 'gamepad', mode: 'website', description: '可直接在浏览器玩的小游戏', prompt: '做一个网页小游戏，玩法是：' },
  { id: 'excel', group: '数据', name: '表格处理', icon: 'table', mode: 'data', description: '清洗、合并、透视表格数据', prompt: '帮我清洗并汇总这份表格：' },
  { id: 'charts', group: '数据', name: '图表报告', icon: 'trend', mode: 'data', description: '从数据生成图表与结论', prompt: '用这份数据做一份图表分析报告：' },
  { id: 'finance', group: '数据', name: '个人理财', icon: 'coins', mode: 'data', description: '账单分析与预算规划', prompt: '分析我的账单并给出下个月的预算：' },
  { id: 'iot', group: '硬件', name: '物联网原型', icon: 'antenna', mode: 'hardware', description: '传感器采集与联网上报', prompt: '做一个物联网原型，功能是：' },
  { id: 'robot', group: '硬件', name: '机器人控制', icon: 'robot', mode: 'hardware', description: '电机、舵机与运动控制', prompt: '为这个机器人写控制程序：' },
  { id: 'smarthome', group: '硬件', name: '智能家居', icon: 'home', mode: 'hardware', description: '灯光、门锁、环境自动化', prompt: '设计一个智能家居自动化方案：' },
];
