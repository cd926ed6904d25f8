import type { TaskModeId } from '../bridge';

export interface TaskMode {
  id: TaskModeId;
  name: string;
  hint: string;
  examples: string[];
}

export const TASK_MODES: TaskMode[] = [
  {
    id: 'freeform', name: '自由创作',
    hint: '想做什么都可以说，Malvoss 会拆解任务、一步步完成并交付文件。',
    examples: ['整理一份下周的工作计划表', '把这篇文章改写成小红书风格', '帮我写一封婉拒合作的邮件'],
  },
  {
    id: 'image', name: '图片',
    hint: '描述画面的主体、风格、色调和用途，也可以上传参考图。',
    examples: ['一只坐在窗台看雨的橘猫，水彩风格', '极简风格的咖啡品牌海报', '赛博朋克夜景中的老式电车'],
  },
  {
    id: 'video', name: '视频',
    hint: '描述镜头、动作和氛围，说明画幅比例与时长。',
    examples: ['海边日落的慢镜头，16:9，5 秒', '咖啡倒入杯中的特写', '纸飞机穿过城市街道'],
  },
  {
    id: 'slides', name: '幻灯片',
    hint: '说明主题、受众和页数，附上资料会更准确。',
    examples: ['做一份 8 页的团队季度复盘', '给小学生讲太阳系的课件', '新产品发布会演示稿'],
  },
  {
    id: 'website', name: '网站',
    hint: '说明网站用途、页面结构和喜欢的风格，完成后可直接打开预览。',
    examples: ['个人简历单页网站', '宠物店的预约页面', '带暗色模式的博客首页'],
  },
  {
    id: 'data', name: '数据分析',
    hint: '上传表格或描述数据，说明想回答的问题和想要的图表。',
    examples: ['分析这份销售表的月度趋势', '对比两个渠道的转化率', '把问卷结果做成图表报告'],
  },
  {
    id: 'hardware', name: '硬件开发',
    hint: '说明开发板、传感器和想实现的功能，会给出接线、代码和调试步骤。',
    examples: ['ESP32 读取温湿度并上传', 'Arduino 控制舵机扫描', '树莓派做一个门铃摄像头'],
  },
];

export function taskMode(id: TaskModeId | undefined): TaskMode {
  return TASK_MODES.find((m) => m.id === id) ?? TASK_MODES[0];
}
